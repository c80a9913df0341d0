#include "store/db_target.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace {

constexpr const char* MASK = "***";

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// Where the part after "tcp:postgresql://" or "unix:postgresql://" begins; npos for the old form.
size_t uri_rest(const std::string& target) {
  for (const char* scheme : {"tcp:postgresql://", "unix:postgresql://"}) {
    if (starts_with(target, scheme)) return std::string(scheme).size();
  }
  return std::string::npos;
}

// The "keyword=value" pairs of an option string, split the way libecpg splits them.
std::vector<std::pair<std::string, std::string>> split_options(const std::string& options) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t at = 0;
  while (at < options.size()) {
    at = options.find_first_not_of(' ', at);
    if (at == std::string::npos) break;
    const size_t equals = options.find('=', at);
    if (equals == std::string::npos) break;
    size_t end = options.find('&', equals + 1);
    if (end == std::string::npos) end = options.size();
    pairs.emplace_back(options.substr(at, equals - at), options.substr(equals + 1, end - equals - 1));
    at = end + 1;
  }
  return pairs;
}

// libpq knows only "password"; the others are typing mistakes that still hold one.
bool password_keyword(std::string keyword) {
  for (char& c : keyword) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return keyword == "password" || keyword == "passwd" || keyword == "pwd" || keyword == "pass";
}

// The passwords in target, as [begin, end) ranges of its text.
std::vector<std::pair<size_t, size_t>> password_ranges(const std::string& target) {
  std::vector<std::pair<size_t, size_t>> ranges;
  // user:password@host, wherever a scheme's "//" opens it.
  const size_t authority = target.find("//");
  if (authority != std::string::npos) {
    const size_t start = authority + 2;
    const size_t end = target.find_first_of("/?", start);
    const size_t at = target.rfind('@', end == std::string::npos ? target.size() : end);
    if (at != std::string::npos && at >= start) {
      const size_t colon = target.find(':', start);
      if (colon != std::string::npos && colon < at) ranges.emplace_back(colon + 1, at);
    }
  }
  // password=... in the options, also with spaces before the keyword.
  const size_t question = target.rfind('?');
  if (question != std::string::npos) {
    size_t at = question + 1;
    while (at < target.size()) {
      size_t end = target.find('&', at);
      if (end == std::string::npos) end = target.size();
      const size_t keyword = target.find_first_not_of(' ', at);
      const size_t equals = keyword < end ? target.find('=', keyword) : std::string::npos;
      if (equals != std::string::npos && equals < end && password_keyword(target.substr(keyword, equals - keyword))) {
        ranges.emplace_back(equals + 1, end);
      }
      at = end + 1;
    }
  }
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> db_connect_parameters(const std::string& target, const char* user,
                                                                       const char* password) {
  std::vector<std::pair<std::string, std::string>> parameters;
  std::string dbname, host, port, options;
  const size_t rest_at = uri_rest(target);
  if (rest_at != std::string::npos) {
    std::string rest = target.substr(rest_at);
    if (const size_t q = rest.rfind('?'); q != std::string::npos) {
      options = rest.substr(q + 1);
      rest.erase(q);
    }
    if (const size_t slash = rest.rfind('/'); slash != std::string::npos) {
      dbname = rest.substr(slash + 1);
      rest.erase(slash);
    }
    if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
      port = rest.substr(colon + 1);
      rest.erase(colon);
    }
    // A unix: target names only localhost; its socket comes from the options or libpq's default.
    if (starts_with(target, "tcp:")) host = rest;
  } else {
    std::string rest = target;
    if (const size_t colon = rest.rfind(':'); colon != std::string::npos) {
      port = rest.substr(colon + 1);
      rest.erase(colon);
    }
    if (const size_t at = rest.rfind('@'); at != std::string::npos) {
      host = rest.substr(at + 1);
      rest.erase(at);
    }
    dbname = rest;
  }
  if (!dbname.empty()) parameters.emplace_back("dbname", dbname);
  if (!host.empty()) parameters.emplace_back("host", host);
  if (!port.empty()) parameters.emplace_back("port", port);
  if (user && *user) parameters.emplace_back("user", user);
  if (password && *password) parameters.emplace_back("password", password);
  for (auto& option : split_options(options)) parameters.push_back(std::move(option));
  return parameters;
}

std::string db_target_masked(const std::string& target) {
  std::string masked = target;
  const auto ranges = password_ranges(target);
  // From the end, so the earlier ranges keep their places.
  size_t kept_below = std::string::npos;
  for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) {
    if (it->second > kept_below) continue;  // inside one already masked
    masked.replace(it->first, it->second - it->first, MASK);
    kept_below = it->first;
  }
  return masked;
}

namespace {

// The piece [begin, end) of target with the passwords inside it masked; nothing when it holds none,
// or nothing but one.
std::optional<std::string> masked_piece(const std::string& target, size_t begin, size_t end,
                                        const std::vector<std::pair<size_t, size_t>>& ranges) {
  std::string masked;
  size_t at = begin;
  bool found = false;
  for (const auto& [from, to] : ranges) {
    const size_t a = std::max(from, begin), b = std::min(to, end);
    if (a >= b || a < at) continue;
    if (a == begin && b == end) return std::nullopt;
    masked += target.substr(at, a - at) + MASK;
    at = b;
    found = true;
  }
  if (!found) return std::nullopt;
  return masked + target.substr(at, end - at);
}

}  // namespace

std::string db_mask_target_passwords(std::string text, const std::string& target) {
  const auto ranges = password_ranges(target);
  if (ranges.empty()) return text;
  // The pieces of the target a message may quote: the target, and what libpq was given from it.
  std::vector<std::pair<size_t, size_t>> pieces = {{0, target.size()}};
  for (const auto& parameter : db_connect_parameters(target, nullptr, nullptr)) {
    const std::string& value = parameter.second;
    if (value.empty()) continue;
    for (size_t at = target.find(value); at != std::string::npos; at = target.find(value, at + 1)) {
      pieces.emplace_back(at, at + value.size());
    }
  }
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const auto& a, const auto& b) { return a.second - a.first > b.second - b.first; });
  for (const auto& [begin, end] : pieces) {
    const std::optional<std::string> masked = masked_piece(target, begin, end, ranges);
    if (!masked) continue;
    const std::string raw = target.substr(begin, end - begin);
    for (size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, at + masked->size())) {
      text.replace(at, raw.size(), *masked);
    }
    // A message cut short may end inside the piece, past the start of a password in it.
    for (size_t k = std::min(raw.size() - 1, text.size()); k > 0; --k) {
      if (text.compare(text.size() - k, k, raw, 0, k) != 0) continue;
      if (const std::optional<std::string> cut = masked_piece(target, begin, begin + k, ranges)) {
        text.replace(text.size() - k, k, *cut);
      }
      break;
    }
  }
  return text;
}
