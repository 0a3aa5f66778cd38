/*
 * Exercises the option dictionary from the whole command line down to its parts. A run loads the
 * defaults text, lays the arguments over it and stores each option under the verb and its name,
 * such as cmd_nval; the tests then read the entries back as text or numbers. Others call the
 * table, number, splitting and joining functions directly. The dictionary and the message stream
 * outlast a single call, so tests that use them must start from a reset state.
 */
#include "cli/kracken.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/stop.hpp"

using namespace korvane::cli;

namespace {

// A small table of options in the style of the program's own.
constexpr const char* kDefaults =
    "-accinf 0.25 -betapiprior 1.0 1.0 -gfile -help non -minbeta -0.3 -nval 1000 -outprefix "
    "-print_omega_samples non -seed 5001 -tauB0 -1. -x -abc";

// Gives each test an empty dictionary and collects the messages in msgs_. Teardown detaches the
// stream because msgs_ is destroyed with the fixture and must not be written to afterwards.
class Kracken : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_dictionary();
    set_message_stream(&msgs_);
  }
  void TearDown() override {
    set_message_stream(nullptr);
    reset_dictionary();
  }
  // Splits at line ends, so a message with no text counts as an empty string, while no output at
  // all gives an empty vector. Everything since the last msgs_.str("") is included.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    std::istringstream in(msgs_.str());
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void run(const std::vector<std::string>& args) { kracken("cmd", kDefaults, args); }
  std::string value(const char* key) { return retrev(key, 40).value.substr(0, 40); }
  std::ostringstream msgs_;
};

// Fills up with blanks to n characters, and would cut a longer string. Keys come back from the
// table 20 characters wide, and values as wide as the caller asked for.
std::string pad(std::string s, std::size_t n) {
  s.resize(n, ' ');
  return s;
}

}  // namespace

TEST_F(Kracken, DefaultsAloneFillTheTableInDescendingOrder) {
  run({});
  const auto entries = dictionary_entries();
  ASSERT_EQ(entries.size(), 13u);  // 12 options and cmd_oo
  // Strictly greater, so this also proves that no key is stored twice.
  for (std::size_t k = 1; k < entries.size(); ++k) EXPECT_GT(entries[k - 1].key, entries[k].key);
  const Retrieved oo = retrev("cmd_oo");
  EXPECT_EQ(oo.status, 0);
  EXPECT_EQ(oo.length, 0);
  EXPECT_EQ(oo.value, std::string(255, ' '));
  const Retrieved help = retrev("cmd_help");
  EXPECT_EQ(help.length, 3);
  EXPECT_EQ(help.value.substr(0, 4), "non ");
  // The value is the whole text "1.0 1.0", 7 characters with the inner blank; a pair is not split
  // when it is stored.
  EXPECT_EQ(retrev("cmd_betapiprior").length, 7);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Kracken, CommandLineValues) {
  // One command line and one key to look up, with the expected value before blank padding. Some
  // command lines appear twice to check two keys. In "-x -abc" the hyphen before a letter starts a
  // new option, so cmd_x stays empty, while "-0.3" and "-.5" are values. Keys count only to 20
  // characters, which is why -print_omega_samplesXYZ is accepted as print_omega_samples.
  struct Case {
    std::vector<std::string> args;
    const char* key;
    const char* value;
    int length;
  } cases[] = {
      {{"-help"}, "cmd_help", "", 0},
      {{"-help", "yes"}, "cmd_help", "yes", 3},
      {{"-minbeta", "-0.3"}, "cmd_minbeta", "-0.3", 4},
      {{"-minbeta", "-.5"}, "cmd_minbeta", "-.5", 3},
      {{"-tauB0", "-1."}, "cmd_tauB0", "-1.", 3},
      {{"-x", "-abc"}, "cmd_x", "", 0},
      {{"-x", "-abc", "7"}, "cmd_abc", "7", 1},
      {{"-outprefix", "run-1"}, "cmd_outprefix", "run-1", 5},
      {{"foo", "-nval", "10"}, "cmd_oo", "foo", 3},
      {{"foo", "-nval", "10"}, "cmd_nval", "10", 2},
      {{"-nval", "10", "#", "note", "-seed", "3"}, "cmd_seed", "5001", 4},
      {{"-nval", "10#note"}, "cmd_nval", "10", 2},
      {{"-nval", "1", "-nval", "2"}, "cmd_nval", "2", 1},
      {{"-betapiprior", "2.0", "3.0"}, "cmd_betapiprior", "2.0 3.0", 7},
      {{"-betapiprior 2.0   3.0  "}, "cmd_betapiprior", "2.0   3.0", 9},
      {{"-print_omega_samplesXYZ"}, "cmd_print_omega_samp", "", 0},
      {{"-print_omega_samplesXYZ"}, "cmd_print_omega_samples", "", 0},
      {{"-outprefix", "\"-b\""}, "cmd_outprefix", "-b", 2},
      {{"-outprefix", "\"a b\" -nval 3"}, "cmd_outprefix", "a b", 3},
      {{"-outprefix", "\"a -nval 3\""}, "cmd_outprefix", "a -nval 3", 9},
      {{"-outprefix", "\"a#b\""}, "cmd_outprefix", "a#b", 3},
      {{"-outprefix", "a\"\"b"}, "cmd_outprefix", "a\"b", 3},
      // A doubled quote leaves the quoted stretch open: the hyphen is then ordinary.
      {{"-outprefix", "a\"\"b -nval 3"}, "cmd_outprefix", "a\"b -nval 3", 11},
      {{"-gfile", "data.txt", "-seed"}, "cmd_seed", "", 0},
      {{"-gfile", "data.txt", "-seed"}, "cmd_gfile", "data.txt", 8},
      {{"-gfile", "@LV@x"}, "cmd_gfile", "", 0},
  };
  for (const auto& c : cases) {
    reset_dictionary();
    run(c.args);
    const Retrieved r = retrev(c.key, 40);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // The padded text and the length are checked separately, because trailing blanks in the text
    // alone would not show where the value ends.
    EXPECT_EQ(r.value, pad(c.value, 40)) << joined << "/" << c.key;
    EXPECT_EQ(r.length, c.length) << joined << "/" << c.key;
    EXPECT_EQ(r.status, 0) << joined;
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(Kracken, UnknownOptionsEndTheRun) {
  // The message shows the option as cut for the key: 20 characters less the 4 of "cmd_" leave 16,
  // so the alphabet ends at p.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"-npo", "7"}, "ERROR: Option -npo is unknwon (see -help for a list of allowed options)"},
      {{"-nval", "10", "-"}, "ERROR: Option - is unknwon (see -help for a list of allowed options)"},
      {{"-abcdefghijklmnopqrstuvwxyz"},
       "ERROR: Option -abcdefghijklmnop is unknwon (see -help for a list of allowed options)"},
      // A hyphen inside a keyword, or before a letter after a blank, is not a value sign.
      {{"-seed", "-e5"}, "ERROR: Option -e5 is unknwon (see -help for a list of allowed options)"},
  };
  for (const auto& c : cases) {
    reset_dictionary();
    try {
      run(c.args);
      // Reached only when no Stop was thrown, which would otherwise let the case pass unnoticed.
      ADD_FAILURE() << c.message;
    } catch (const korvane::Stop& s) {
      EXPECT_EQ(s.lines, std::vector<std::string>{c.message});
      EXPECT_EQ(s.status, korvane::kRefusal);
      EXPECT_FALSE(s.to_stderr);
    }
  }
  // The pair before the unknown option was already stored.
  reset_dictionary();
  EXPECT_THROW(run({"-nval", "10", "-"}), korvane::Stop);
  // Length 2 is the "10" from the command line; the default "1000" would give 4.
  EXPECT_EQ(retrev("cmd_nval").length, 2);
}

TEST_F(Kracken, CallingAgainResetsToDefaults) {
  run({"-nval", "7"});
  EXPECT_EQ(iget("cmd_nval"), 7);
  // There is no reset_dictionary() in between: the second run itself has to put 1000 back over the
  // 7.
  run({});
  EXPECT_EQ(iget("cmd_nval"), 1000);
}

TEST_F(Kracken, NumbersThroughIgetAndRget) {
  // iget cuts toward zero, so 12.9 gives 12 and -12.9 gives -12, and it stops at the ends of the
  // int range: 1e12 gives 2147483647. An exponent may use D or a bare sign, so "3.0+2" is 300.
  // Blanks inside a number are dropped, so "1 0" is 10.
  struct Case {
    const char* nval;
    int i;
    double r;
  } cases[] = {
      {"1e3", 1000, 1000.0}, {"12.9", 12, 12.9},  {"1 0", 10, 10.0},       {"-12.9", -12, -12.9},
      {"2.5D1", 25, 25.0},   {"3.0+2", 300, 300}, {"1e12", 2147483647, 1e12}, {"-1e12", -2147483647 - 1, -1e12},
  };
  for (const auto& c : cases) {
    reset_dictionary();
    run({"-nval", c.nval});
    EXPECT_EQ(iget("cmd_nval"), c.i) << c.nval;
    EXPECT_DOUBLE_EQ(rget("cmd_nval"), c.r) << c.nval;
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(Kracken, EmptyOrUndefinedValuesReadAsZeroWithAMessage) {
  run({"-seed"});
  EXPECT_EQ(iget("cmd_seed"), 0);
  // A failed conversion writes two lines, the complaint and then the text it could not read, which
  // is empty here.
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"*string_to_real* - cannot produce number from this string", ""}));
  msgs_.str("");
  EXPECT_EQ(rget("cmd_nosuch"), 0.0);
  // The lookup reports the missing key first, padded to 20 characters; the conversion then adds
  // its own two lines.
  EXPECT_EQ(messages(), (std::vector<std::string>{"*igets* variable cmd_nosuch           undefined",
                                                  "*string_to_real* - cannot produce number from this string",
                                                  ""}));
  msgs_.str("");
  const Retrieved r = retrev("cmd_nosuch", 8);
  EXPECT_EQ(r.status, -1);
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(r.value, "        ");
  EXPECT_EQ(igets("cmd_nosuch"), -1);
  // Both calls since the stream was cleared are counted here, the retrev and the igets.
  EXPECT_EQ(messages().size(), 2u);
  msgs_.str("");
  run({"-nval", "abc"});
  EXPECT_EQ(iget("cmd_nval"), 0);
  EXPECT_EQ(messages(),
            (std::vector<std::string>{"*string_to_real* - cannot produce number from this string", "abc"}));
}

TEST_F(Kracken, StringToReal) {
  // With blanks dropped, "1.0 1.0" becomes "1.01.0" and fails on its second point. Text of blanks
  // only reads as 0, but the empty string is an error. "1.5-1" means 1.5 times ten to the -1, so
  // 0.15. Words such as inf and nan, hexadecimal and overflowing numbers are refused with the
  // value 0.
  struct Case {
    const char* text;
    int ok;
    double v;
  } cases[] = {
      {"5001", 1, 5001},  {"  -0.3 ", 1, -0.3}, {"1 0", 1, 10},    {"   ", 1, 0},      {"+.5", 1, 0.5},
      {"7.", 1, 7},       {"1E3", 1, 1000},    {"1e-2", 1, 0.01}, {"2D2", 1, 200},    {"1.5-1", 1, 0.15},
      {"", 0, 0},         {"abc", 0, 0},       {"1.2.3", 0, 0},   {"1e", 0, 0},       {".", 0, 0},
      {"-", 0, 0},        {"inf", 0, 0},       {"nan", 0, 0},     {"1e999", 0, 0},    {"0x10", 0, 0},
      {"1,5", 0, 0},      {"1.0 1.0", 0, 0},
  };
  for (const auto& c : cases) {
    msgs_.str("");
    const RealResult r = string_to_real(c.text);
    EXPECT_EQ(r.status == 0, c.ok == 1) << c.text;
    EXPECT_DOUBLE_EQ(r.value, c.v) << c.text;
    EXPECT_EQ(messages().size(), c.ok ? 0u : 2u) << c.text;
  }
}

TEST_F(Kracken, StoreAndBounceKeepTheTableSorted) {
  // Keys in random order end up strictly descending; the first probe is slot 50.
  for (const char* k : {"m", "b", "z", "a", "q"}) EXPECT_EQ(store(k, "v", "add"), 0);
  std::vector<std::string> keys;
  for (const auto& e : dictionary_entries()) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{pad("z", 20), pad("q", 20), pad("m", 20), pad("b", 20), pad("a", 20)}));
  // Slots count from 1 in the order z, q, m, b, a. For a missing key the slot is the place where
  // it would be inserted.
  EXPECT_EQ(bounce("q").slot, 2);
  EXPECT_TRUE(bounce("q").found);
  EXPECT_EQ(bounce("c").slot, 4);  // inserted between m and b
  EXPECT_FALSE(bounce("c").found);
  // The permission is the word "add" in its first ten characters, nothing else.
  EXPECT_EQ(store("r", "w", "add       x"), 0);
  EXPECT_TRUE(bounce("r").found);
  EXPECT_THROW((void)store("new", "w", "adding"), korvane::Stop);
  EXPECT_THROW((void)store("new", "w", "no_add"), korvane::Stop);
  // "@LV@" sets a key only when it is new.
  EXPECT_EQ(store("q", "w", "add"), 0);
  EXPECT_EQ(store("q", "@LV@ignored", "add"), 0);
  EXPECT_EQ(retrev("q", 4).value, "w   ");
  EXPECT_EQ(store("n", "@LV@kept", "add"), 0);
  EXPECT_EQ(retrev("n", 4).value, "kept");
  // Values are cut at 1000 characters.
  EXPECT_EQ(store("long", std::string(1200, 'x'), "add"), 0);
  // Asks for 1100 characters, more than the limit, so that the 1000 comes from the stored value
  // and not from a narrow receiver.
  EXPECT_EQ(retrev("long", 1100).length, 1000);
  EXPECT_TRUE(messages().empty());
}

TEST_F(Kracken, FullTable) {
  // 100 keys "k100" .. "k199", then one more.
  for (int i = 100; i < 200; ++i) ASSERT_EQ(store("k" + std::to_string(i), "1", "add"), 0);
  EXPECT_EQ(dictionary_entries().size(), 100u);
  // k150x sorts between k151 and k150, so the lookup finds a position inside the table and it is
  // the insertion that fails for lack of room.
  EXPECT_EQ(store("k150x", "1", "add"), -1);
  EXPECT_EQ(messages(), (std::vector<std::string>{"*add_string* no room left to add more string variable names",
                                                  "*store* could not add k150x"}));
  msgs_.str("");
  // A key below every key has insertion position 101: the lookup itself fails.
  EXPECT_TRUE(bounce("a").error);
  EXPECT_EQ(store("a", "1", "add"), -1);
  EXPECT_EQ(messages(), (std::vector<std::string>{"error occurred in *store*", "error 03 in bounce"}));
  // Existing keys still update; reading a missing one reports it.
  EXPECT_EQ(store("k150", "2", "no_add"), 0);
  EXPECT_EQ(iget("k150"), 2);
  EXPECT_EQ(dictionary_entries().size(), 100u);
}

TEST_F(Kracken, Delim) {
  // Expected count, tokens and 1-based start positions, with 0 for a slot that got no token. The
  // count can include such slots: in " 5" the leading blank uses up slot 1, so "5" lands in slot 2
  // and the count is 2.
  struct Case {
    const char* line;
    int n;
    int count;
    std::vector<std::string> tokens;  // trimmed; "?" = left as it was
    std::vector<int> begin;
  } cases[] = {
      {"1.0 1.0", 2, 2, {"1.0", "1.0"}, {1, 5}},
      {"0.02,1.98", 2, 2, {"0.02", "1.98"}, {1, 6}},
      {"3:4", 2, 2, {"3", "4"}, {1, 3}},
      {"7", 2, 1, {"7", "?"}, {1, 0}},
      {"1.0, 2.0", 2, 2, {"1.0", "?"}, {1, 0}},  // the blank after the comma passes over slot 2
      {"1 2 3", 2, 2, {"1", "2"}, {1, 3}},
      {" 5", 2, 2, {"?", "5"}, {0, 2}},
      {"", 2, 0, {"?", "?"}, {0, 0}},
      {"1,", 2, 1, {"1", "?"}, {1, 0}},
  };
  for (const auto& c : cases) {
    // The "?" filling makes a slot that delim left alone differ from one it set to blanks.
    std::vector<std::string> tok(2, "?");
    const DelimResult r = delim(c.line, tok, c.n, " ,:", 8);
    EXPECT_EQ(r.icount, c.count) << c.line;
    for (std::size_t k = 0; k < 2; ++k) {
      const std::string want = c.tokens[k] == std::string("?") ? "?" : pad(c.tokens[k], 8);
      EXPECT_EQ(tok[k], want) << c.line << " slot " << k + 1;
      EXPECT_EQ(r.ibegin[k], c.begin[k]) << c.line << " slot " << k + 1;
    }
  }
  // "#NULL#" in the first slot: positions only.
  std::vector<std::string> tok{"#NULL#", "?"};
  const DelimResult r = delim("ab cd", tok, 2, " ", 8);
  EXPECT_EQ(r.icount, 2);
  // End positions are 1-based and inclusive: "ab" ends at 2 and "cd" at 5.
  EXPECT_EQ(r.iterm, (std::vector<int>{2, 5}));
  EXPECT_EQ(tok[1], "?");
  // A long delimiter text loses its trailing blanks: here only the comma splits.
  std::vector<std::string> t2(2);
  EXPECT_EQ(delim("a b,c", t2, 2, ",     ", 4).icount, 2);
  EXPECT_EQ(t2[0], "a b ");
  EXPECT_TRUE(messages().empty());
  // Lines beyond 1044 characters are cut with a message.
  const DelimResult big = delim(std::string(1100, 'x'), t2, 1, " ", 4);
  EXPECT_EQ(big.ilen, 1044);
  EXPECT_EQ(messages(), std::vector<std::string>{"*delim* input line too long"});
}

TEST(JoinCommandLine, LengthRules) {
  const std::string a255(255, 'a'), a256(256, 'b');
  EXPECT_EQ(join_command_line(std::vector<std::string>{}), "");
  EXPECT_EQ(join_command_line(std::vector<std::string>{"-nval", "10"}), "-nval 10");
  // 255 characters is the longest later argument that is still joined; one more ends the joining
  // in the next check.
  EXPECT_EQ(join_command_line(std::vector<std::string>{"-x", a255, "-y"}), "-x " + a255 + " -y");
  // An argument over 255 characters ends the joining, later ones included.
  EXPECT_EQ(join_command_line(std::vector<std::string>{"-x", a256, "-y"}), "-x");
  // The first argument may be long; over 1024 it is cut and nothing follows.
  EXPECT_EQ(join_command_line(std::vector<std::string>{std::string(1000, 'c'), "-y"}),
            std::string(1000, 'c') + " -y");
  EXPECT_EQ(join_command_line(std::vector<std::string>{std::string(1030, 'c'), "-y"}), std::string(1024, 'c'));
  // The joined line is cut at 1024 characters.
  std::vector<std::string> many(6, std::string(200, 'a'));
  // Six arguments of 200 with five blanks between them would make 1205 characters.
  EXPECT_EQ(join_command_line(many).size(), 1024u);
  // Trailing blanks of an argument keep their place for what follows.
  EXPECT_EQ(join_command_line(std::vector<std::string>{"a  ", "b"}), "a   b");
  // Blanks at the very end of the joined line are dropped, unlike those before another argument.
  EXPECT_EQ(join_command_line(std::vector<std::string>{"a", "b  "}), "a b");
}
