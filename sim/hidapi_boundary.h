#pragma once
// The station that the hidapi functions of hidapi_boundary.cpp answer with (nullptr: none).
// Each build of the stand-in defines it once: hidapi_inprocess.cpp returns the station a test
// attached, preload_station.cpp the one the environment describes.

class SimulatedStation;

SimulatedStation* sim_hidapi_station();
