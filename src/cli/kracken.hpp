#pragma once
// The option dictionary and the command-line parser.
//
// A string of default options (every option the program knows, with its default value)
// and the program's command line are turned into one process-wide dictionary of named
// text values, read back through retrev, iget and rget. Keys are formed from a verb and
// the option name ("cmd" and -gfile give cmd_gfile) and cut to 20 characters.
//
// The dictionary has 100 slots kept in strictly descending key order (byte-wise, over
// the blank-padded 20 characters), so a bisection finds a key in at most 7 probes.
//
// Every message goes to the message stream (standard output unless set_message_stream
// was called), one line each, trailing blanks removed. An option on the command line
// that has no key ends the run through korvane::stop_run (status 1).
//
// Start-up only, from the main thread: the dictionary is not locked.

#include <cstddef>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::cli {

inline constexpr int kMaxKeys = 100;              // slots of the dictionary
inline constexpr std::size_t kKeyLen = 20;        // characters of a key
inline constexpr std::size_t kValueLen = 1000;    // characters of a value
inline constexpr std::size_t kLineLen = 1024;     // characters of the joined command line
inline constexpr std::size_t kArgLen = 255;       // longest argument after the first
inline constexpr std::size_t kParseLen = 1002;    // characters of a string the parser looks at
inline constexpr std::size_t kReceiverLen = 255;  // the program's receiver of retrev, iget, rget
inline constexpr std::size_t kDelimLineLen = 1044;  // longest line delim splits

/// Parses `defaults` with permission to add keys, then the command line `args` (the
/// arguments after the program name) without it. An option of the command line that has
/// no key ends the run (Stop, status 1). Calling it again resets every key to its default
/// and applies the command line again.
void kracken(std::string_view verb, std::string_view defaults, std::span<const std::string> args);

/// Joins the arguments after the program name with single blanks into one line of at
/// most 1024 characters: the first argument is cut at 1024 characters (when it is longer,
/// or alone, nothing follows it); an argument after the first that is longer than 255
/// characters is dropped together with every later one. Trailing blanks removed.
[[nodiscard]] std::string join_command_line(std::span<const std::string> args);

/// Splits `string` (its first 1002 characters) into option/value pairs and stores each
/// under verb_option. `allow` == "add" lets new keys in; any other text does not, and an
/// unknown option then ends the run. Text before the first option is stored under
/// verb_oo; from "#" (outside quotes) on the string is ignored.
void parse(std::string_view verb, std::string_view string, std::string_view allow);

/// Sets or adds one entry. Returns 0 on success, -1 when the key cannot be placed (table
/// full; a message is printed and nothing changes). A value starting with "@LV@" changes
/// nothing for an existing key and sets a new key to the value without that mark.
[[nodiscard]] int store(std::string_view key, std::string_view value, std::string_view allow);

/// Result of the bisection lookup.
struct Lookup {
  int slot = 0;        // 1-based: the slot of the key when found, else its insertion position
  bool found = false;
  bool error = false;  // every slot used and the key smaller than all of them
};

/// Bisection search of the 100 slots (first probe slot 50, at most 7 probes). The key is
/// cut or padded to 20 characters.
[[nodiscard]] Lookup bounce(std::string_view key);

/// 1-based slot of the key, or -1 after printing "*igets* variable <key> undefined".
[[nodiscard]] int igets(std::string_view key);

/// A value read back from the dictionary.
struct Retrieved {
  std::string value;  // cut or blank-padded to the receiver's length
  int length = 0;     // stored length of the value (without trailing blanks)
  int status = 0;     // 0, or -1 for an undefined key (value blank, length 0)
};

/// Copies the value of `key` into a receiver of `receiver_len` characters.
[[nodiscard]] Retrieved retrev(std::string_view key, std::size_t receiver_len = kReceiverLen);

/// The value of `key` converted by string_to_real and truncated toward zero (saturated
/// to the 32-bit range). An empty value or an undefined key prints the conversion
/// message and yields 0.
[[nodiscard]] int iget(std::string_view key);

/// The value of `key` converted by string_to_real; 0 with a message when it cannot be.
[[nodiscard]] double rget(std::string_view key);

/// Result of a conversion.
struct RealResult {
  double value = 0.0;
  int status = 0;  // 0 on success, nonzero when the text is not a number
};

/// Reads one real from the whole text: optional sign, digits with an optional point, an
/// optional exponent introduced by E, D, e, d or a sign alone. Blanks anywhere are
/// ignored and an all-blank text reads as 0. An empty text, anything else, infinities
/// and values out of the double range print
/// "*string_to_real* - cannot produce number from this string" and the text, and give 0
/// with a nonzero status.
[[nodiscard]] RealResult string_to_real(std::string_view text);

/// Positions found by delim (1-based, like the line).
struct DelimResult {
  int icount = 0;           // number of slots handled
  std::vector<int> ibegin;  // n entries: first character of token k (0 when passed over)
  std::vector<int> iterm;   // n entries: last character of token k (0 when passed over)
  int ilen = 0;             // length of the line without trailing blanks (at most 1044)
};

/// Splits `line` into at most n tokens separated by any character of `dlim` (a text of
/// more than 5 characters loses its trailing blanks; an all-blank one means one blank).
/// Token k goes to tokens[k-1], cut or blank-padded to `token_len`. A delimiter found
/// where a token would start passes over one slot, which keeps its old text. When
/// tokens[0] holds "#NULL#" on entry no text is stored, only the positions. `tokens` must
/// hold at least n elements.
DelimResult delim(std::string_view line, std::span<std::string> tokens, int n, std::string_view dlim,
                  std::size_t token_len = kReceiverLen);

/// One used slot of the dictionary, for inspection.
struct Entry {
  std::string key;    // 20 characters, blank-padded
  std::string value;  // without trailing blanks
  int length = 0;
};

/// The used slots, in slot order.
[[nodiscard]] std::vector<Entry> dictionary_entries();

/// Empties the dictionary (all keys and values blank, lengths 0).
void reset_dictionary();

/// Routes the messages of this module to `os`; nullptr restores standard output.
void set_message_stream(std::ostream* os);

}  // namespace korvane::cli
