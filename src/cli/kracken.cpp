#include "cli/kracken.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iostream>
#include <limits>
#include <system_error>

#include "base/format.hpp"
#include "base/stop.hpp"

namespace korvane::cli {
namespace {

// The dictionary: slot k of the three arrays belongs together. A blank key marks a free
// slot; blank keys sort below every used key, so the used slots are 1..m.
struct Dictionary {
  std::array<std::string, kMaxKeys> ix2;     // keys, exactly 20 characters
  std::array<std::string, kMaxKeys> values;  // values, at most 1000 characters, no padding
  std::array<int, kMaxKeys> ivalue{};        // value lengths without trailing blanks
  Dictionary() { clear(); }
  void clear() {
    ix2.fill(std::string(kKeyLen, ' '));
    values.fill(std::string());
    ivalue.fill(0);
  }
};

Dictionary& dict() {
  static Dictionary d;
  return d;
}

std::ostream* g_messages = nullptr;

std::string_view rtrim(std::string_view s) {
  const auto e = s.find_last_not_of(' ');
  return e == std::string_view::npos ? std::string_view() : s.substr(0, e + 1);
}

std::string_view trim(std::string_view s) {
  s = rtrim(s);
  const auto b = s.find_first_not_of(' ');
  return b == std::string_view::npos ? std::string_view() : s.substr(b);
}

// One message line, trailing blanks removed.
void say(std::string_view line) {
  std::ostream& os = g_messages ? *g_messages : std::cout;
  base::put_line(os, rtrim(line));
}

// A key cut or blank-padded to 20 characters.
std::string fixed_key(std::string_view key) {
  std::string k(key.substr(0, std::min(key.size(), kKeyLen)));
  k.resize(kKeyLen, ' ');
  return k;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// Sets slot k (0-based) to `value`: cut to 1000 characters, length without trailing blanks.
void set_value(int k, std::string_view value) {
  Dictionary& d = dict();
  value = value.substr(0, std::min(value.size(), kValueLen));
  d.values[static_cast<std::size_t>(k)] = std::string(rtrim(value));
  d.ivalue[static_cast<std::size_t>(k)] = static_cast<int>(rtrim(value).size());
}

bool starts_with_lv(std::string_view value) { return value.substr(0, 4) == "@LV@"; }

// Digits of a number: at least one.
bool scan_digits(std::string_view s, std::size_t& p) {
  const std::size_t start = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  return p > start;
}

// Recognises [sign] digits [. digits] | [sign] . digits, then an optional exponent
// (E, D, e, d, optionally followed by a sign, or a sign alone) with at least one digit.
// On success writes the form from_chars reads into `out`.
bool normalise_real(std::string_view s, std::string& out) {
  out.clear();
  std::size_t p = 0;
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    if (s[p] == '-') out.push_back('-');
    ++p;
  }
  std::size_t m = p;
  const bool int_digits = scan_digits(s, p);
  out.append(s.substr(m, p - m));
  bool frac_digits = false;
  if (p < s.size() && s[p] == '.') {
    ++p;
    m = p;
    frac_digits = scan_digits(s, p);
    out.push_back('.');
    out.append(s.substr(m, p - m));
  }
  if (!int_digits && !frac_digits) return false;
  if (p == s.size()) return true;
  const char c = s[p];
  if (c == 'E' || c == 'e' || c == 'D' || c == 'd') {
    ++p;
  } else if (c != '+' && c != '-') {
    return false;
  }
  out.push_back('e');
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    out.push_back(s[p]);
    ++p;
  }
  m = p;
  if (!scan_digits(s, p) || p != s.size()) return false;
  out.append(s.substr(m, p - m));
  return true;
}

}  // namespace

void set_message_stream(std::ostream* os) { g_messages = os; }

void reset_dictionary() { dict().clear(); }

std::vector<Entry> dictionary_entries() {
  const Dictionary& d = dict();
  std::vector<Entry> out;
  for (std::size_t k = 0; k < static_cast<std::size_t>(kMaxKeys); ++k) {
    if (is_blank(d.ix2[k])) break;
    out.push_back({d.ix2[k], d.values[k], d.ivalue[k]});
  }
  return out;
}

Lookup bounce(std::string_view key) {
  const std::string k = fixed_key(key);
  const Dictionary& d = dict();
  int low = 1, high = kMaxKeys;
  while (low <= high) {
    const int probe = (low + high) / 2;
    const int cmp = k.compare(d.ix2[static_cast<std::size_t>(probe - 1)]);
    if (cmp == 0) return {probe, true, false};
    if (cmp < 0)
      low = probe + 1;
    else
      high = probe - 1;
  }
  return {low, false, low > kMaxKeys};
}

int store(std::string_view key, std::string_view value, std::string_view allow) {
  const std::string k = fixed_key(key);
  const bool may_add = rtrim(allow.substr(0, std::min<std::size_t>(allow.size(), 10))) == "add";
  const Lookup where = bounce(k);
  if (where.error) {
    say("error occurred in *store*");
    say("error 03 in bounce");
    return -1;
  }
  if (where.found) {
    if (!starts_with_lv(value)) set_value(where.slot - 1, value);
    return 0;
  }
  if (!may_add) {
    const auto us = k.find('_');
    const std::string_view name = us == std::string::npos ? std::string_view() : std::string_view(k).substr(us + 1);
    stop_run({"ERROR: Option -" + std::string(rtrim(name)) +
              " is unknwon (see -help for a list of allowed options)"});
  }
  Dictionary& d = dict();
  if (!is_blank(d.ix2[kMaxKeys - 1])) {
    say("*add_string* no room left to add more string variable names");
    say("*store* could not add " + k);
    return -1;
  }
  // Make room at the insertion position: the slots after it move down by one.
  const int pos = where.slot - 1;
  for (int s = kMaxKeys - 1; s > pos; --s) {
    const auto to = static_cast<std::size_t>(s), from = static_cast<std::size_t>(s - 1);
    d.ix2[to] = d.ix2[from];
    d.values[to] = d.values[from];
    d.ivalue[to] = d.ivalue[from];
  }
  d.ix2[static_cast<std::size_t>(pos)] = k;
  set_value(pos, starts_with_lv(value) ? value.substr(4) : value);
  return 0;
}

void parse(std::string_view verb, std::string_view string, std::string_view allow) {
  const std::string_view s = string.substr(0, std::min(string.size(), kParseLen));
  if (is_blank(s)) return;
  const std::string prefix = std::string(rtrim(verb)) + "_";
  const std::size_t L = rtrim(s).size();

  bool keyword_mode = false;  // collecting a keyword (else a value)
  std::string keyword = "oo";  // text before the first option lands under verb_oo
  std::string value;
  bool quoted = false;
  char prev = ' ';

  auto add = [](std::string& text, char c) {
    if (text.size() < kValueLen) text.push_back(c);
  };
  auto finish_pair = [&] {
    // An empty value text stays blank; otherwise its outer blanks are dropped.
    const std::string v(trim(value));
    std::string key = prefix + keyword;
    if (key.size() > kKeyLen) key.resize(kKeyLen);
    (void)store(key, v, allow);
  };

  for (std::size_t i = 1; i <= L + 1; ++i) {
    const char c = i <= L ? s[i - 1] : ' ';
    const char next = s[std::min(i + 1, L) - 1];
    const bool at_end = i == L + 1;
    const bool option_start =
        c == '-' && prev == ' ' && !quoted && std::string_view("0123456789.").find(next) == std::string_view::npos;
    if (option_start || at_end) {
      finish_pair();
      if (at_end) break;
      keyword_mode = true;
      keyword.clear();
      value.clear();
    } else if (c == '#' && !quoted) {
      // A comment: the rest of the string is ignored; the pair in progress still counts.
      finish_pair();
      break;
    } else if (keyword_mode && c == ' ') {
      keyword_mode = false;
    } else if (!keyword_mode && c == '"') {
      if (prev == '"') {
        // A doubled quote is one literal quote; the quoted stretch goes on.
        quoted = true;
        add(value, '"');
      } else {
        quoted = !quoted;
      }
    } else if (keyword_mode) {
      add(keyword, c);
    } else {
      add(value, c);
    }
    prev = c;
  }
}

std::string join_command_line(std::span<const std::string> args) {
  std::string line;
  if (args.empty()) return line;
  line = args[0].substr(0, std::min(args[0].size(), kLineLen));
  std::size_t ilen = args[0].size();
  if (args[0].size() <= kLineLen) {
    for (std::size_t a = 1; a < args.size(); ++a) {
      const std::string& arg = args[a];
      if (arg.size() > kArgLen) break;
      // The line so far is its first ilen characters (blank-padded), then one blank.
      std::string next = line.substr(0, std::min(line.size(), ilen));
      next.resize(std::min(ilen, kLineLen), ' ');
      next.push_back(' ');
      next += arg;
      if (next.size() > kLineLen) next.resize(kLineLen);
      line = std::move(next);
      ilen += arg.size() + 1;
    }
  }
  return std::string(rtrim(line));
}

void kracken(std::string_view verb, std::string_view defaults, std::span<const std::string> args) {
  parse(rtrim(verb), defaults, "add");
  parse(verb, join_command_line(args), "no_add");
}

int igets(std::string_view key) {
  const Lookup where = bounce(key);
  if (where.found) return where.slot;
  say("*igets* variable " + fixed_key(key) + " undefined");
  return -1;
}

Retrieved retrev(std::string_view key, std::size_t receiver_len) {
  Retrieved r;
  const int slot = igets(key);
  if (slot < 0) {
    r.value.assign(receiver_len, ' ');
    r.length = 0;
    r.status = -1;
    return r;
  }
  const Dictionary& d = dict();
  const std::string& v = d.values[static_cast<std::size_t>(slot - 1)];
  r.value = v.substr(0, std::min(v.size(), receiver_len));
  r.value.resize(receiver_len, ' ');
  r.length = d.ivalue[static_cast<std::size_t>(slot - 1)];
  r.status = 0;
  return r;
}

namespace {

// The text iget and rget convert: the first min(length, 255) characters of the value,
// or an empty text for an empty value or an undefined key.
std::string number_text(std::string_view key) {
  const int slot = igets(key);
  if (slot < 0) return std::string();
  const Dictionary& d = dict();
  const auto k = static_cast<std::size_t>(slot - 1);
  const std::size_t n = std::min(static_cast<std::size_t>(d.ivalue[k]), kReceiverLen);
  std::string t = d.values[k].substr(0, std::min(n, d.values[k].size()));
  t.resize(n, ' ');
  return t;
}

}  // namespace

RealResult string_to_real(std::string_view text) {
  RealResult r;
  bool ok = !text.empty();
  if (ok) {
    std::string packed;
    for (char c : text)
      if (c != ' ') packed.push_back(c);
    if (packed.empty()) return r;  // an all-blank text reads as 0
    std::string form;
    ok = normalise_real(packed, form);
    if (ok) {
      double v = 0.0;
      const auto res = std::from_chars(form.data(), form.data() + form.size(), v);
      ok = res.ec == std::errc() && res.ptr == form.data() + form.size() && std::isfinite(v);
      if (ok) r.value = v;
    }
  }
  if (!ok) {
    say("*string_to_real* - cannot produce number from this string");
    say(text);
    r.value = 0.0;
    r.status = 1;
  }
  return r;
}

int iget(std::string_view key) {
  const double v = string_to_real(number_text(key)).value;
  // Truncate toward zero; values beyond the 32-bit range saturate.
  const double t = std::trunc(v);
  if (t >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
  if (t <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
  return static_cast<int>(t);
}

double rget(std::string_view key) { return string_to_real(number_text(key)).value; }

DelimResult delim(std::string_view line, std::span<std::string> tokens, int n, std::string_view dlim,
                  std::size_t token_len) {
  DelimResult r;
  r.ibegin.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
  r.iterm.assign(static_cast<std::size_t>(std::max(n, 0)), 0);
  std::size_t len = rtrim(line).size();
  if (len > kDelimLineLen) {
    say("*delim* input line too long");
    len = kDelimLineLen;
  }
  r.ilen = static_cast<int>(len);
  std::string_view set = dlim;
  if (set.size() > 5) {
    set = rtrim(set);
    if (set.empty()) set = " ";
  }
  if (len == 0) return r;
  const bool store_text = !(n >= 1 && !tokens.empty() && rtrim(tokens[0]) == "#NULL#");
  const std::string_view body = line.substr(0, len);
  // Characters past the line's length are blanks.
  auto char_at = [&](std::size_t p) { return p <= len ? body[p - 1] : ' '; };

  std::size_t p = 1;
  for (int k = 1; k <= n; ++k) {
    if (set.find(char_at(p)) != std::string_view::npos) {
      ++p;  // a delimiter where a token would start: this slot is passed over
      continue;
    }
    std::size_t end = len;
    if (p <= len) {
      const std::size_t q = body.find_first_of(set, p - 1);
      if (q != std::string_view::npos) end = q;  // 0-based position of the delimiter = 1-based end
    }
    const auto kk = static_cast<std::size_t>(k - 1);
    r.ibegin[kk] = static_cast<int>(p);
    r.iterm[kk] = static_cast<int>(end);
    if (store_text) {
      std::string t = p <= end ? std::string(body.substr(p - 1, end - p + 1)) : std::string();
      t.resize(token_len, ' ');
      tokens[kk] = std::move(t);
    }
    p = end + 2;
    if (p > len) {
      r.icount = k;
      return r;
    }
  }
  r.icount = n;
  return r;
}

}  // namespace korvane::cli
