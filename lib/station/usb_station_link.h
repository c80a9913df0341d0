#pragma once
// Limits of the USB link: how long one report may take, how often a failed exchange is
// retried, and how many exchanges a stable read may take before the station counts as broken.

constexpr int STATION_REPORT_SIZE = 9;
constexpr int STATION_READ_TIMEOUT_MS = 1000;
constexpr int STATION_EXCHANGE_ATTEMPTS = 4;
