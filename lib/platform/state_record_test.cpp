/*
 * Pins down the text format of a state record from both sides: the writer's output is compared
 * with literal text, and the reader is fed intact, cut, altered and hand-written texts. One sample
 * record, formatted for a fixed kind and owner, serves the tests that need a valid memory.
 * Hand-written ones get a matching checksum, so the reader gets past that check and reaches the
 * fault under test. Exact reason strings are compared too, so rewording a message in the
 * implementation means changing it here.
 */
#include "platform/state_record.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace {

// A fixed owner, so the expected texts can be written out literally and do not depend on the
// machine or user running the tests.
const StateOwner HERE{"3d1219c7c4c5404aaa1f6d2a48adfda4", 1000};
// Spelled out here instead of using CONSOLE_MEMORY, so raising the program's version does not
// invalidate the literal texts below.
constexpr StateKind KIND{"qm4270-console-rhythm", 1};

// Fields are written in the order they are set, and the first test compares the whole text, so
// reordering these lines breaks it.
StateRecord rhythm() {
  StateRecord record;
  record.set_int("minute_step_ms", 17'250);
  record.set_int("live_slot", 4078);
  record.set_double("drift_ppm", -29.75);
  record.set_string("boot_id", "9244b860-507e-4629-bbc8-fbbc30e6fb8c");
  return record;
}

// Uses EXPECT because a gtest ASSERT returns without a value and does not compile in a function
// that returns a string. On failure the caller goes on with whatever text came back.
std::string good_text() {
  StateText text = state_text_format(KIND, HERE, rhythm());
  EXPECT_TRUE(text.ok) << text.reason;
  return text.text;
}

// A hand-written memory, summed as a program would, so only what it says can be wrong.
std::string summed(const std::string& body) { return body + "checksum " + state_checksum(body) + "\n"; }

TEST(StateRecordTest, TheWrittenTextIsOneFieldALineAfterTheKindAndOwner) {
  // The owner lines come from HERE and not from the record, and they go before its fields. Numbers
  // are plain: 17'250 is written as 17250, and -29.75 without padding or exponent.
  EXPECT_EQ(good_text(), summed("qm4270-console-rhythm 1\n"
                                "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\n"
                                "user 1000\n"
                                "minute_step_ms 17250\n"
                                "live_slot 4078\n"
                                "drift_ppm -29.75\n"
                                "boot_id 9244b860-507e-4629-bbc8-fbbc30e6fb8c\n"));
}

// The other tests sum their texts with state_checksum itself, so a changed algorithm would still
// agree with itself there. These fixed values catch that, and with it the loss of memories already
// on disk.
TEST(StateRecordTest, ChecksumIsFnv1a64) {
  EXPECT_EQ(state_checksum(""), "cbf29ce484222325");
  EXPECT_EQ(state_checksum("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(state_checksum("foobar"), "85944171f73967e8");
}

// Appended, not "i" + std::to_string(i): GCC 12 at -O3 reports an impossible overlap (-Wrestrict)
// in the insert at the front of a temporary string.
std::string key(const char* prefix, size_t i) {
  std::string k = prefix;
  k += std::to_string(i);
  return k;
}

TEST(StateRecordTest, EveryTypeReadsBackExactly) {
  // Both ends of the range are here because the smallest value has no positive counterpart in 64
  // bits: a reader that parses the digits first and negates afterwards would overflow on it.
  const int64_t ints[] = {0, -1, 1'700'000'000'123, std::numeric_limits<int64_t>::max(),
                          std::numeric_limits<int64_t>::min()};
  // 0.1 and 1.0 / 3.0 have no exact binary form, so they come back equal only if enough digits are
  // written. A fixed six decimals would turn -2.5e-7 into zero.
  const double doubles[] = {0.0, 0.1, -2.5e-7, 30.000001, 1e300, 1.0 / 3.0, -0.0};
  StateRecord record;
  for (size_t i = 0; i < std::size(ints); ++i) record.set_int(key("i", i), ints[i]);
  for (size_t i = 0; i < std::size(doubles); ++i) record.set_double(key("d", i), doubles[i]);
  record.set_string("s", "a-b_c.d:e/f");
  StateText text = state_text_format(KIND, HERE, record);
  ASSERT_TRUE(text.ok) << text.reason;

  StateParse parsed = state_text_parse(text.text, KIND, HERE);
  ASSERT_EQ(parsed.status, StateTextStatus::ok) << parsed.reason;
  for (size_t i = 0; i < std::size(ints); ++i) {
    // 7 is in neither list, so a getter that returns true without storing anything fails the
    // comparison below.
    int64_t value = 7;
    EXPECT_TRUE(parsed.record.get_int(key("i", i), value));
    EXPECT_EQ(value, ints[i]);
  }
  for (size_t i = 0; i < std::size(doubles); ++i) {
    double value = 7;
    EXPECT_TRUE(parsed.record.get_double(key("d", i), value));
    EXPECT_EQ(value, doubles[i]);
    // -0.0 == 0.0 holds, so the comparison above would not notice a lost sign.
    EXPECT_EQ(std::signbit(value), std::signbit(doubles[i]));
  }
  std::string s;
  EXPECT_TRUE(parsed.record.get_string("s", s));
  EXPECT_EQ(s, "a-b_c.d:e/f");
  EXPECT_TRUE(parsed.record.ok());
  // The format's own lines are checked and then left out, so the record holds just what the
  // program stored.
  EXPECT_FALSE(parsed.record.has("machine"));
  EXPECT_FALSE(parsed.record.has("checksum"));
}

TEST(StateRecordTest, EveryCutShortTextIsDamaged) {
  const std::string text = good_text();
  // Starts at the empty text and ends one byte short of the whole, where only the final line end
  // is missing. That too must count as damaged.
  for (size_t length = 0; length < text.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(state_text_parse(text.substr(0, length), KIND, HERE).status, StateTextStatus::damaged);
  }
}

TEST(StateRecordTest, EveryChangedByteIsCaught) {
  const std::string text = good_text();
  for (size_t i = 0; i < text.size(); ++i) {
    // The digits keep a number or checksum looking plausible, while the space and the line end
    // move the borders between key, value and line.
    for (char replacement : {'0', '7', 'x', ' ', '\n'}) {
      // Putting the same byte back leaves the text intact, and it would rightly be accepted.
      if (text[i] == replacement) continue;
      std::string edited = text;
      edited[i] = replacement;
      SCOPED_TRACE(edited);
      EXPECT_NE(state_text_parse(edited, KIND, HERE).status, StateTextStatus::ok);
    }
  }
}

TEST(StateRecordTest, WhatIsNotAnIntactMemoryOfOursIsSetAside) {
  const std::string owner = "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\nuser 1000\n";
  struct Case {
    const char* name;
    std::string text;
    StateTextStatus status;
    std::string reason;
  };
  // The expected reasons also fix the order of the checks. The empty text has no checksum either,
  // yet it is reported as the wrong kind, so the first line is judged before the checksum. A
  // missing owner counts as damaged; foreign needs an intact text that names someone else.
  const Case cases[] = {
      {"empty", "", StateTextStatus::damaged, "it is not a qm4270-console-rhythm file"},
      {"another kind", summed("qm4270-daemon-state 1\n" + owner), StateTextStatus::damaged,
       "it is not a qm4270-console-rhythm file"},
      {"a newer version", summed("qm4270-console-rhythm 2\n" + owner), StateTextStatus::damaged,
       "it is of version 2 (this program reads 1)"},
      {"no version", summed("qm4270-console-rhythm\n" + owner), StateTextStatus::damaged,
       "its first line is not \"qm4270-console-rhythm 1\""},
      {"no checksum", "qm4270-console-rhythm 1\n" + owner, StateTextStatus::damaged, "it does not end with its checksum"},
      {"edited after summing", summed("qm4270-console-rhythm 1\n" + owner + "live_slot 12\n") + "live_slot 13\n",
       StateTextStatus::damaged, "it does not end with its checksum"},
      {"wrong checksum", "qm4270-console-rhythm 1\n" + owner + "checksum 0123456789abcdef\n", StateTextStatus::damaged,
       "its checksum does not match"},
      {"windows line ends", summed("qm4270-console-rhythm 1\r\n" + owner), StateTextStatus::damaged,
       "its first line is not \"qm4270-console-rhythm 1\""},
      {"a line without a value", summed("qm4270-console-rhythm 1\n" + owner + "live_slot\n"),
       StateTextStatus::damaged, "line 4 is not a key and a value"},
      {"a value with a space", summed("qm4270-console-rhythm 1\n" + owner + "live_slot 1 2\n"),
       StateTextStatus::damaged, "line 4: the value of live_slot is not allowed"},
      {"a key twice", summed("qm4270-console-rhythm 1\n" + owner + "live_slot 1\nlive_slot 2\n"),
       StateTextStatus::damaged, "line 5: live_slot appears twice"},
      {"a bad key", summed("qm4270-console-rhythm 1\n" + owner + "Live_Slot 1\n"), StateTextStatus::damaged,
       "line 4: the key \"Live_Slot\" is not allowed"},
      {"no machine", summed("qm4270-console-rhythm 1\nuser 1000\n"), StateTextStatus::damaged,
       "its owner is missing"},
      {"no user", summed("qm4270-console-rhythm 1\nmachine 3d1219c7c4c5404aaa1f6d2a48adfda4\n"),
       StateTextStatus::damaged, "its owner is missing"},
      {"a user that is not a number", summed("qm4270-console-rhythm 1\nmachine 3d1219c7c4c5404aaa1f6d2a48adfda4\nuser root\n"),
       StateTextStatus::damaged, "its owner is missing"},
      {"another machine's", summed("qm4270-console-rhythm 1\nmachine 0000c7c4c5404aaa1f6d2a48adfd0000\nuser 1000\n"),
       StateTextStatus::foreign, "it was written on another machine"},
      {"another user's", summed("qm4270-console-rhythm 1\nmachine 3d1219c7c4c5404aaa1f6d2a48adfda4\nuser 0\n"),
       StateTextStatus::foreign, "it belongs to user 0, not 1000"},
      {"ours, with nothing in it", summed("qm4270-console-rhythm 1\n" + owner), StateTextStatus::ok, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateParse parsed = state_text_parse(c.text, KIND, HERE);
    EXPECT_EQ(parsed.status, c.status);
    EXPECT_EQ(parsed.reason, c.reason);
    // A refused text must hand over no fields, even when some were good: in "a key twice" the
    // first live_slot is valid and the fault comes one line later.
    if (c.status != StateTextStatus::ok) {
      EXPECT_TRUE(parsed.record.fields().empty());
    }
  }
}

TEST(StateRecordTest, UnknownKeysAreIgnored) {
  // A later version of the program may add fields; an older one still reads the rest.
  StateParse parsed = state_text_parse(summed("qm4270-console-rhythm 1\n"
                                              "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\n"
                                              "sensor_phase_ms 31000\n"
                                              "user 1000\n"
                                              "live_slot 12\n"
                                              "future_field some-text\n"),
                                       KIND, HERE);
  // sensor_phase_ms stands between machine and user, so this also shows that the owner is found by
  // key and not by line number.
  ASSERT_EQ(parsed.status, StateTextStatus::ok) << parsed.reason;
  int64_t slot = 0;
  int64_t phase = 0;
  EXPECT_TRUE(parsed.record.get_int("live_slot", slot));
  EXPECT_TRUE(parsed.record.get_int("sensor_phase_ms", phase));
  EXPECT_EQ(slot, 12);
  EXPECT_EQ(phase, 31000);
  // future_field was never asked for, and its presence alone must not damage the record.
  EXPECT_TRUE(parsed.record.ok());
}

// Parsing accepts these values because they obey the rules for text; whether one is a number is
// decided when a getter asks for it. An absent optional field leaves the record ok, a malformed
// one does not.
TEST(StateRecordTest, AMissingOrMalformedFieldDamagesTheRecord) {
  struct Case {
    const char* name;
    const char* key;
    char type;  // 'i', 'd', 's'; upper case: optional
    bool found;
    std::string error;
  };
  // The value of huge is 9223372036854775808, one more than the largest int64_t, so it must be
  // refused and not wrapped or clamped. nan and inf need a check of their own, since common number
  // parsers accept both words.
  const Case cases[] = {
      {"a whole number", "slot", 'i', true, ""},
      {"a number", "drift", 'd', true, ""},
      {"a whole number read as a number", "slot", 'd', true, ""},
      {"a string", "id", 's', true, ""},
      {"a missing whole number", "absent", 'i', false, "absent is missing"},
      {"a missing number", "absent", 'd', false, "absent is missing"},
      {"a missing string", "absent", 's', false, "absent is missing"},
      {"an absent optional one", "absent", 'I', false, ""},
      {"an absent optional number", "absent", 'D', false, ""},
      {"a fraction read as a whole number", "drift", 'i', false, "drift is not a whole number"},
      {"trailing letters", "trailing", 'i', false, "trailing is not a whole number"},
      {"trailing letters after a number", "trailing", 'd', false, "trailing is not a number"},
      {"a plus sign", "plus", 'i', false, "plus is not a whole number"},
      {"too large for 64 bits", "huge", 'i', false, "huge is not a whole number"},
      {"not a number", "nan", 'd', false, "nan is not a number"},
      {"infinite", "inf", 'd', false, "inf is not a number"},
      {"a malformed optional one", "trailing", 'I', false, "trailing is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsed afresh for each case, because a failed getter leaves its reason in the record and
    // would spoil the cases after it.
    StateParse parsed = state_text_parse(summed("qm4270-console-rhythm 1\n"
                                                "machine 3d1219c7c4c5404aaa1f6d2a48adfda4\nuser 1000\n"
                                                "slot 12\ndrift 1.5\nid abc\ntrailing 12x\nplus +3\n"
                                                "huge 9223372036854775808\nnan nan\ninf inf\n"),
                                         KIND, HERE);
    ASSERT_EQ(parsed.status, StateTextStatus::ok) << parsed.reason;
    StateRecord& r = parsed.record;
    int64_t i = 0;
    double d = 0;
    std::string s;
    bool found = c.type == 'i'   ? r.get_int(c.key, i)
                 : c.type == 'd' ? r.get_double(c.key, d)
                 : c.type == 's' ? r.get_string(c.key, s)
                 : c.type == 'I' ? r.get_int_if_present(c.key, i)
                                 : r.get_double_if_present(c.key, d);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(r.ok(), c.error.empty());
    EXPECT_EQ(r.error(), c.error);
  }
}

// The setters return nothing, so a broken rule shows up only when the record is formatted.
TEST(StateRecordTest, AFieldThatCouldNotBeReadBackIsNotWritten) {
  struct Case {
    const char* name;
    void (*set)(StateRecord&);
    std::string reason;
  };
  // The string with a line end shows what the rule prevents: written as it is, its second half
  // would become a separate line, "user 0".
  const Case cases[] = {
      {"an upper-case key", [](StateRecord& r) { r.set_int("Slot", 1); }, "the key \"Slot\" is not allowed"},
      {"a key with a space", [](StateRecord& r) { r.set_int("live slot", 1); }, "the key \"live slot\" is not allowed"},
      {"an empty key", [](StateRecord& r) { r.set_int("", 1); }, "the key \"\" is not allowed"},
      {"the format's own key", [](StateRecord& r) { r.set_string("machine", "x"); }, "the key \"machine\" is not allowed"},
      {"a string with a space", [](StateRecord& r) { r.set_string("name", "a b"); }, "the value of name is not allowed"},
      {"an empty string", [](StateRecord& r) { r.set_string("name", ""); }, "the value of name is not allowed"},
      {"a string with a line end", [](StateRecord& r) { r.set_string("name", "a\nuser 0"); },
       "the value of name is not allowed"},
      {"not a number", [](StateRecord& r) { r.set_double("drift", std::numeric_limits<double>::quiet_NaN()); },
       "the value of drift is not a finite number"},
      {"a key twice",
       [](StateRecord& r) {
         r.set_int("slot", 1);
         r.set_int("slot", 2);
       },
       "slot appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a record that formats well, so the refusal can come only from the case's own
    // call.
    StateRecord record = rhythm();
    c.set(record);
    record.set_int("after", 1);  // the first reason stays
    StateText text = state_text_format(KIND, HERE, record);
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.reason, c.reason);
    // No partial text comes with a refusal, so there is nothing a caller could store by mistake.
    EXPECT_EQ(text.text, "");
  }
}

// The one test that uses the real machine and user; it compares them with each other and with
// geteuid, never with fixed text.
TEST(StateRecordTest, ThisMachineAndUserOwnWhatTheyWrite) {
  StateOwner here = state_owner_here();
  EXPECT_EQ(here.user, static_cast<int64_t>(geteuid()));
  StateText text = state_text_format(KIND, here, rhythm());
  ASSERT_TRUE(text.ok) << text.reason;
  EXPECT_EQ(state_text_parse(text.text, KIND, here).status, StateTextStatus::ok);
  StateOwner elsewhere = here;
  // Adding a character makes the name differ on any machine, and also catches a comparison that
  // looks only at the beginning. The text itself is unchanged and its checksum still matches,
  // hence foreign and not damaged.
  elsewhere.machine += "0";
  EXPECT_EQ(state_text_parse(text.text, KIND, elsewhere).status, StateTextStatus::foreign);
}

}  // namespace
