/*
 * Tests the kvtool value decoder, encode and the printers from makePrinter by printing one item or
 * event into an in-memory writer and comparing the exact text or error text. KV builds items,
 * Stored gives the compressed bytes a text has under "/ha/quorix/", and PrintOne also checks that
 * a failed print writes nothing. The cases cover the flag combinations, the prefix rule, quoting
 * in text and JSON, watch event lines stamped from a fake clock, oversized or deeply nested stored
 * values, and write failures on a full device and on a pipe with no reader.
 */
#include "pkg/quorix/commandline/kvtool/printer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/quorix/kvclient/codec.h"
#include "pkg/quorix/kvclient/hostile_values_test.h"
#include "pkg/quorix/proto/state.h"

namespace quorix::commandline::kvtool {
namespace {

using keyvalue::KeyValue;
using keyvalue::KeyWatchEvent;

// Generation defaults to 7 and the TTL to zero, which the text printer shows as ttl="0s" and the
// JSON printer as 0.
KeyValue KV(std::string key, std::string value, uint64_t generation = 7, base::Duration ttl = {}) {
  KeyValue kv;
  kv.Key = std::move(key);
  kv.Value = std::move(value);
  kv.Generation = generation;
  kv.TTL = ttl;
  return kv;
}

// The compressed form that encode stores for this text under the prefix; several cases compare
// against it or feed it to the decoder.
std::string Stored(const std::string& text) { return kvclient::EncodeFromString(text).value(); }

// A printed line, or the print's error text after "error: ".
std::string PrintOne(const OutputFlags& f, const KeyValue& kv) {
  // A fresh writer and clock for each call, so the result holds only this one print's output.
  cli::StringWriter out;
  base::FakeClock clock;
  base::Error e = makePrinter(f, out, clock)->Print(kv);
  if (e) {
    // Checks the Printer rule that an item that fails prints nothing at all.
    EXPECT_EQ(out.str(), "") << "nothing is printed for an item that fails";
    return "error: " + e.text();
  }
  return out.str();
}

// Without deep and hex the bytes pass through untouched, even under the prefix; hex turns an empty
// value into an empty string. With deep, only keys starting with "/ha/quorix/" are inflated, so
// "/ha/quorixx" stays plain, while an empty or non-zlib value under the prefix fails with the
// inflater's own error.
TEST(DecoderTest, ValueTextByFlagsAndKey) {
  // A new cluster state in its stored, compressed form; deep decoding turns it into stateText,
  // which keeps its trailing newline.
  const std::string state = kvclient::Marshal(proto::NewClusterState()).value();
  const std::string stateText = "{\"capabilities\":[\"basic\"],\"lockout\":{\"type\":\"none\"}}\n";
  struct Case {
    bool deep, hex;
    std::string key, value;
    std::string want;  // "error: ..." for a failure
  } cases[] = {
      {false, false, "/ha/quorix/master/state", std::string("raw\x00\xff", 5), std::string("raw\x00\xff", 5)},
      {false, true, "/any", std::string("\x00\xff\x41", 3), "00ff41"},
      {false, true, "/any", "", ""},
      {true, false, "/ha/quorix/master/state", state, stateText},
      {true, false, "/ha/quorix/config", Stored("text without newline"), "text without newline"},
      // Only values under "/ha/quorix/" are compressed.
      {true, false, "/ha/client/0000000000000001/1/heartbeat", "alive", "alive"},
      {true, false, "/ha/quorixx", "plain", "plain"},
      {true, false, "/ha/quorix/members/outbox/0000000000000001/m1", "", "error: EOF"},
      {true, false, "/ha/quorix/x", "not zlib", "error: zlib: invalid header"},
  };
  for (const auto& c : cases) {
    // Several cases share a key, so the trace narrows a failure only to the cases with that key.
    SCOPED_TRACE(c.key);
    base::Result<std::string> r = decoder(c.deep, c.hex).Decode(c.key, c.value);
    // Success and failure fold into one string, so each case has a single expected text.
    EXPECT_EQ(r ? *r : "error: " + r.error().text(), c.want);
  }
}

// The prefix includes its trailing slash: "/ha/quorix" itself is stored as given, not compressed.
TEST(EncodeTest, CompressesOnlyUnderTheQuorixPrefix) {
  EXPECT_EQ(encode("/ha/quorix/config", "{\"a\":1}").value(), Stored("{\"a\":1}"));
  EXPECT_EQ(encode("/ha/other", "{\"a\":1}").value(), "{\"a\":1}");
  EXPECT_EQ(encode("/ha/quorix", "x").value(), "x");
}

TEST(PrinterTest, TextLines) {
  OutputFlags text;
  OutputFlags values;
  values.ValuesOnly = true;
  OutputFlags hex;
  hex.Hex = true;
  OutputFlags decode;
  decode.Decode = true;
  const std::string state = kvclient::Marshal(proto::NewClusterState()).value();
  // The positional OutputFlags{false, true, false, false, true} follows the field order, so it is
  // Decode with ValuesOnly; the decoded state keeps its own newline, so that line ends in two.
  struct Case {
    const char* name;
    OutputFlags flags;
    KeyValue kv;
    std::string want;
  } cases[] = {
      {"plain", text, KV("/a", "v", 7), "key=\"/a\" value=\"v\" generation=7 ttl=\"0s\"\n"},
      {"quoting and ttl", text, KV("/a\tb", "x\"\\\x01\xff\u00e9\u2028", 18446744073709551615ULL, 1500 * base::Microsecond),
       "key=\"/a\\tb\" value=\"x\\\"\\\\\\x01\\xff\u00e9\\u2028\" generation=18446744073709551615 ttl=\"1.5ms\"\n"},
      {"ttl in minutes", text, KV("/a", "", 2, 90 * base::Second), "key=\"/a\" value=\"\" generation=2 ttl=\"1m30s\"\n"},
      {"values only", values, KV("/a", "just this", 7), "just this\n"},
      {"hex", hex, KV("/a", "\x01\xab", 3), "key=\"/a\" value=\"01ab\" generation=3 ttl=\"0s\"\n"},
      {"decoded record ends with a newline", decode, KV("/ha/quorix/master/state", state, 9),
       "key=\"/ha/quorix/master/state\" value=\"{\\\"capabilities\\\":[\\\"basic\\\"],\\\"lockout\\\":{\\\"type\\\":"
       "\\\"none\\\"}}\\n\" generation=9 ttl=\"0s\"\n"},
      {"decoded record, values only", OutputFlags{false, true, false, false, true}, KV("/ha/quorix/master/state", state),
       "{\"capabilities\":[\"basic\"],\"lockout\":{\"type\":\"none\"}}\n\n"},
      {"undecodable", decode, KV("/ha/quorix/members/inbox/1/2", ""),
       "error: failed to decode \"/ha/quorix/members/inbox/1/2\" value: EOF"},
  };
  for (const auto& c : cases) {
    // The name goes with each failure because the expected strings are long and alike.
    EXPECT_EQ(PrintOne(c.flags, c.kv), c.want) << c.name;
  }
}

TEST(PrinterTest, JsonLines) {
  OutputFlags json;
  json.JSON = true;
  OutputFlags jsonDecode = json;
  jsonDecode.Decode = true;
  const std::string state = kvclient::Marshal(proto::NewClusterState()).value();
  struct Case {
    OutputFlags flags;
    KeyValue kv;
    std::string want;
  } cases[] = {
      {json, KV("/a", "<&>\n\x01\xff", 7, 1900 * base::Millisecond),
       "{\"key\":\"/a\",\"value\":\"\\u003c\\u0026\\u003e\\n\\u0001\\ufffd\",\"generation\":7,\"ttl\":1}\n"},
      {json, KV("", "", 0), "{\"key\":\"\",\"value\":\"\",\"generation\":0,\"ttl\":0}\n"},
      {jsonDecode, KV("/ha/quorix/master/state", state, 12, 10 * base::Second),
       "{\"key\":\"/ha/quorix/master/state\",\"value\":\"{\\\"capabilities\\\":[\\\"basic\\\"],\\\"lockout\\\":{"
       "\\\"type\\\":\\\"none\\\"}}\\n\",\"generation\":12,\"ttl\":10}\n"},
      {jsonDecode, KV("/ha/quorix/x", "junk"), "error: failed to decode \"/ha/quorix/x\" value: zlib: invalid header"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PrintOne(c.flags, c.kv), c.want);
  }
}

// Values that anyone who can write to the store could put there, printed by the problem reports'
// dump (--decode --json): a value that inflates beyond the limit fails with that limit, within
// it; any other prints as the text it holds, which is not parsed.
TEST(PrinterTest, HostileValues) {
  using namespace kvclient::testing;
  OutputFlags dump;
  dump.JSON = true;
  dump.Decode = true;
  const std::string key = "/ha/quorix/members/inbox/0000000000000001/m";
  // The expected failure: the quoted key, then the inflate limit error that the testing helpers
  // define.
  const std::string limit = "error: failed to decode \"" + key + "\" value: " + kInflateLimitError;
  // A JSON text with Nested(9000) inside it; it fits within the limit, so it must be printed back
  // unchanged.
  const std::string deep = R"({"type":"problem_report_request","data":{"problem_report_request":{"annotations":{"a":)" +
                           Nested(9000) + "}}}}";
  const std::string many = ManyMembers();
  const struct {
    const char* name;
    std::string value;
    std::string want;  // the error, or empty: the text is printed
    std::string text;
  } cases[] = {
      {"zip bomb", Bomb(), limit, ""},
      {"huge string", kvclient::testing::Stored(R"({"type":)" + HugeString() + "}"), limit, ""},
      {"deep nesting", kvclient::testing::Stored(deep), "", deep},
      {"many members", kvclient::testing::Stored(many), "", many},
  };
  // For failing cases the whole output is the error text; otherwise the line must parse as JSON
  // whose value equals the inflated text exactly.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string printed = PrintOne(dump, KV(key, c.value));
    if (!c.want.empty()) {
      EXPECT_EQ(printed, c.want);
      continue;
    }
    // Checked before parsing, so a cut-off line fails here with a plain message.
    ASSERT_TRUE(printed.ends_with("}\n"));
    EXPECT_EQ(nlohmann::json::parse(printed)["value"], c.text);
  }
}

// The fake clock's time has an offset of 3 * 3600 seconds: text lines show the month, a
// space-padded day and the time to milliseconds (12345678 ns gives .012), JSON shows full
// nanoseconds with +03:00. Types map to PUT, DEL, EXP and ERR; the unknown type 9 gives an empty
// tag in text and "Unknown" in JSON.
TEST(PrinterTest, WatchEvents) {
  // 2026-03-05T07:08:09.0123456+03:00: the wall clock of the time's own offset is printed.
  base::FakeClock clock(base::Time::Unix(1772683689, 12345678, 3 * 3600));
  auto event = [](keyvalue::KeyWatchEventType type, std::optional<KeyValue> kv, base::Error err = {}) {
    KeyWatchEvent ev;
    ev.Type = type;
    ev.KV = std::move(kv);
    ev.Error = std::move(err);
    return ev;
  };
  const std::vector<KeyWatchEvent> events = {
      event(keyvalue::KeyPut, KV("/w/a", "1", 5, 10 * base::Second)),
      event(keyvalue::KeyDeleted, KV("/w/a", "1", 6)),
      event(keyvalue::KeyExpired, KV("/w/b", "2", 8)),
      event(static_cast<keyvalue::KeyWatchEventType>(9), KV("/w/c", "3", 9)),
      event(keyvalue::WatchError, std::nullopt, base::NewError("tqs error 203: MDS key-value store generation outdated")),
  };
  // The three printers share one clock but each writes to its own writer.
  OutputFlags text, values, json;
  values.ValuesOnly = true;
  json.JSON = true;
  cli::StringWriter textOut, valuesOut, jsonOut;
  auto tp = makePrinter(text, textOut, clock);
  auto vp = makePrinter(values, valuesOut, clock);
  auto jp = makePrinter(json, jsonOut, clock);
  for (const auto& ev : events) {
    // Every call succeeds, the error event included: text printers print its error text, while the
    // JSON printer prints no line for it.
    EXPECT_FALSE(tp->PrintWatchEvent(ev));
    EXPECT_FALSE(vp->PrintWatchEvent(ev));
    EXPECT_FALSE(jp->PrintWatchEvent(ev));
  }
  EXPECT_EQ(textOut.str(),
            "Mar  5 07:08:09.012 [PUT] key=\"/w/a\" value=\"1\" generation=5 ttl=\"10s\"\n"
            "Mar  5 07:08:09.012 [DEL] key=\"/w/a\" value=\"1\" generation=6 ttl=\"0s\"\n"
            "Mar  5 07:08:09.012 [EXP] key=\"/w/b\" value=\"2\" generation=8 ttl=\"0s\"\n"
            "Mar  5 07:08:09.012 [] key=\"/w/c\" value=\"3\" generation=9 ttl=\"0s\"\n"
            "Mar  5 07:08:09.012 [ERR] tqs error 203: MDS key-value store generation outdated\n");
  EXPECT_EQ(valuesOut.str(),
            "Mar  5 07:08:09.012 [PUT] 1\n"
            "Mar  5 07:08:09.012 [DEL] 1\n"
            "Mar  5 07:08:09.012 [EXP] 2\n"
            "Mar  5 07:08:09.012 [] 3\n"
            "Mar  5 07:08:09.012 [ERR] tqs error 203: MDS key-value store generation outdated\n");
  // No line for the failure.
  EXPECT_EQ(jsonOut.str(),
            "{\"timestamp\":\"2026-03-05T07:08:09.012345678+03:00\",\"type\":\"KeyPut\",\"key\":\"/w/a\",\"value\":\"1\","
            "\"generation\":5,\"ttl\":10}\n"
            "{\"timestamp\":\"2026-03-05T07:08:09.012345678+03:00\",\"type\":\"KeyDeleted\",\"key\":\"/w/a\",\"value\":\"1\","
            "\"generation\":6,\"ttl\":0}\n"
            "{\"timestamp\":\"2026-03-05T07:08:09.012345678+03:00\",\"type\":\"KeyExpired\",\"key\":\"/w/b\",\"value\":\"2\","
            "\"generation\":8,\"ttl\":0}\n"
            "{\"timestamp\":\"2026-03-05T07:08:09.012345678+03:00\",\"type\":\"Unknown\",\"key\":\"/w/c\",\"value\":\"3\","
            "\"generation\":9,\"ttl\":0}\n");

  // A value that does not decode fails the event and prints nothing.
  OutputFlags decode;
  decode.Decode = true;
  cli::StringWriter out;
  // Watch events decode values the same way as Print, so the empty value under the prefix fails
  // with EOF in the same message.
  base::Error e = makePrinter(decode, out, clock)->PrintWatchEvent(event(keyvalue::KeyPut, KV("/ha/quorix/x", "")));
  EXPECT_EQ(e.text(), "failed to decode \"/ha/quorix/x\" value: EOF");
  EXPECT_EQ(out.str(), "");
}

// /dev/full fails every write with no space left; a pipe whose read end is closed fails writes
// with EPIPE. Both printers must wrap these as writeError, and only the pipe counts as closedPipe.
TEST(PrinterTest, FailedWritesAreWriteErrors) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  int pipefd[2];
  // The read end is closed at once, so every write to pipefd[1] finds no reader.
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  ::close(pipefd[0]);
  // Without SIGPIPE's default action, as when the tool's parent ignores it.
  struct sigaction ignore {}, old {};
  // Ignoring SIGPIPE makes the write return EPIPE instead of ending the test process; the old
  // action is put back after the loop.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  // Both writers carry the name "/dev/stdout", which is the name the error text shows.
  cli::FdWriter fullOut(full, "/dev/stdout"), pipeOut(pipefd[1], "/dev/stdout");
  base::FakeClock clock;
  for (const bool json : {false, true}) {
    OutputFlags f;
    f.JSON = json;
    base::Error e = makePrinter(f, fullOut, clock)->Print(KV("/a", "v"));
    ASSERT_NE(e.As<writeError>(), nullptr);
    EXPECT_FALSE(e.As<writeError>()->closedPipe());
    // The write error text is "write <name>: <reason>".
    EXPECT_EQ(e.text(), "write /dev/stdout: no space left on device");
    e = makePrinter(f, pipeOut, clock)->Print(KV("/a", "v"));
    ASSERT_NE(e.As<writeError>(), nullptr);
    EXPECT_TRUE(e.As<writeError>()->closedPipe());
  }
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(full);
  ::close(pipefd[1]);
}

}  // namespace
}  // namespace quorix::commandline::kvtool
