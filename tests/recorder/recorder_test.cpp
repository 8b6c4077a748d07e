// The flight record's ring and writer, without a daemon.
#include "recorder/recorder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "recorder/fetch.h"
#include "recorder/plot.h"
#include "recorder/ring_file.h"
#include "recorder/timeline.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using recorder::Event;
using recorder::Kind;

// A scratch directory that lasts as long as the object. The tests declare it first, so it is
// destroyed last: ring files and recorders opened inside it are closed before the directory is
// removed.
struct Folder {
  Folder() : dir(testsupport::make_temp_dir("recorder")) {}
  ~Folder() { testsupport::remove_temp_dir(dir); }
  std::string path(const std::string &name) const { return dir + "/" + name; }
  std::string dir;
};

// The voltage doubles as a serial number, so that a test can tell which records survived and in
// what order. The small whole numbers used here fit a float exactly and come back unchanged in
// volts_of.
Event report_of(int volts) {
  Event event = recorder::stamped(Kind::report);
  event.volts = static_cast<float>(volts);
  return event;
}

// Sets only what the tests vary or check; the format version keeps the default of RingHeader. Two
// calls with the same capacity describe the same ring, which is what lets a reopening go on with
// it.
recorder::RingHeader header_of(std::uint32_t capacity) {
  recorder::RingHeader header;
  header.capacity = capacity;
  header.device_type = 1;
  header.device_id = "AB01RING";
  return header;
}

std::vector<int> volts_of(const std::vector<Event> &events) {
  std::vector<int> volts;
  for (const Event &event : events) volts.push_back(static_cast<int>(event.volts));
  return volts;
}

// Both ends are included: counting(4, 13) gives ten numbers. A from above to gives an empty list.
std::vector<int> counting(int from, int to) {
  std::vector<int> numbers;
  for (int number = from; number <= to; ++number) numbers.push_back(number);
  return numbers;
}

// Hands over all the events in one append call, so the size of the range decides whether a single
// call overruns the ring. The function returns void because ASSERT_EQ needs that; a failed
// assertion leaves only this helper, and the calling test goes on.
void append_reports(recorder::RingFile &ring, int from, int to) {
  std::vector<Event> events;
  for (int volts = from; volts <= to; ++volts) events.push_back(report_of(volts));
  ASSERT_EQ(ring.append(events), "");
}

// A full ring keeps the newest, oldest first, across the wrap and across a
// reopening (a restart goes on after the newest record, not at the start).
TEST(RecorderRing, WrapsOldestFirstAndGoesOnAfterARestart) {
  Folder folder;
  const std::string path = folder.path("flight.ring");
  std::string notice;
  {
    // The block ends the ring's life before the file is read and reopened. A ring still held would
    // have the later open refused as in use.
    recorder::RingFile ring;
    ASSERT_EQ(ring.open(path, header_of(10), notice), "");
    append_reports(ring, 1, 7);
    // Thirteen records into ten places: the second append fills the last three and then wraps over
    // 1, 2 and 3, which leaves 4 to 13.
    append_reports(ring, 8, 13);
  }
  std::string why;
  std::optional<recorder::RingContents> read = recorder::read_ring(path, why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(volts_of(read->events), counting(4, 13));
  EXPECT_EQ(read->header.device_id, "AB01RING");
  {
    recorder::RingFile ring;
    ASSERT_EQ(ring.open(path, header_of(10), notice), "");
    // A ring that matches its header is taken up again without a word; a notice here would mean
    // that it had been set aside.
    EXPECT_EQ(notice, "");
    // These are 27 records for 10 places, so only the last ten, 31 to 40, may remain, and nothing
    // from before the restart.
    append_reports(ring, 14, 40);  // more than the ring holds in one go
  }
  read = recorder::read_ring(path, why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(volts_of(read->events), counting(31, 40));
}

// A ring of another size or device is not written over: kept aside whole.
TEST(RecorderRing, ARingOfAnotherSizeIsKeptAsideNotWrittenOver) {
  Folder folder;
  const std::string path = folder.path("flight.ring");
  std::string notice;
  {
    recorder::RingFile ring;
    ASSERT_EQ(ring.open(path, header_of(10), notice), "");
    append_reports(ring, 1, 3);
  }
  // Stays open to the end of the test, as the refusal of the second opening below depends on it.
  recorder::RingFile ring;
  ASSERT_EQ(ring.open(path, header_of(20), notice), "");
  EXPECT_NE(notice.find("kept as " + path + ".old"), std::string::npos) << notice;
  std::string why;
  const auto old = recorder::read_ring(path + ".old", why);
  ASSERT_TRUE(old) << why;
  EXPECT_EQ(volts_of(old->events), counting(1, 3));
  // Asks for the same capacity as the ring in use, so the refusal can come only from the file
  // being held and not from a mismatch of size.
  recorder::RingFile second;
  EXPECT_NE(second.open(path, header_of(20), notice).find("in use by another running daemon"),
            std::string::npos);
}

// Truncating matters because the cases below reuse one file name: a short case would otherwise
// keep the tail of a longer one before it. The temporary stream closes at the end of the
// statement, so the bytes are in the file when the function returns.
void write_bytes(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Reads through the stream's buffer, since formatted reading would skip bytes that look like white
// space. A file that cannot be opened gives an empty string.
std::string read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whatever the bytes, a ring that is not one of this format is refused with
// one line, never read past its end (run under ASan in CI's sanitizer gate).
TEST(RecorderRing, ACorruptRingIsRefusedInOneLine) {
  Folder folder;
  const std::string good = folder.path("good.ring");
  std::string notice;
  {
    recorder::RingFile ring;
    ASSERT_EQ(ring.open(good, header_of(8), notice), "");
    append_reports(ring, 1, 5);
  }
  const std::string bytes = read_bytes(good);
  std::string other_version = bytes;
  other_version[16] = 9;  // the version, and the header's check no longer holds either
  // Encoded as a whole header rather than patched, so that its check agrees with version 2. The
  // reader then gets as far as comparing versions and names both, where a patched byte only counts
  // as damage.
  recorder::RingHeader future = header_of(8);
  future.version = 2;
  const recorder::HeaderBytes future_header = recorder::encode_header(future);
  std::string from_the_future = bytes;
  from_the_future.replace(0, future_header.size(), reinterpret_cast<const char *>(future_header.data()),
                          future_header.size());
  std::string huge_capacity = bytes;
  // One byte changed and the check left as it was: the header must be refused as damaged before
  // its capacity is believed.
  huge_capacity[27] = '\x7f';
  std::string random(bytes.size(), '\0');
  // Computed from the position instead of drawn at random, so a failure comes back the same on
  // every run.
  for (std::size_t at = 0; at < random.size(); ++at) random[at] = static_cast<char>((at * 2654435761U) >> 13);
  const struct {
    const char *name;
    std::string bytes;
    const char *said;
  } cases[] = {
      {"empty", "", "not a teleopd flight record"},
      {"text", "[broker]\nhost = x\n", "not a teleopd flight record"},
      {"random", random, "not a teleopd flight record"},
      {"cut short", bytes.substr(0, bytes.size() - 50), "does not match its header"},
      {"header only", bytes.substr(0, 128), "does not match its header"},
      {"header damaged", other_version, "its header is damaged"},
      {"another format", from_the_future, "written in format 2, and this program reads format 1"},
      {"capacity damaged", huge_capacity, "its header is damaged"},
  };
  for (const auto &each : cases) {
    const std::string path = folder.path("bad.ring");
    write_bytes(path, each.bytes);
    std::string why;
    EXPECT_FALSE(recorder::read_ring(path, why)) << each.name;
    EXPECT_NE(why.find(each.said), std::string::npos) << each.name << ": " << why;
    EXPECT_EQ(why.find('\n'), std::string::npos) << each.name;
  }
  std::string why;
  EXPECT_FALSE(recorder::read_ring(folder.dir, why)) << "a folder";
  // A record torn by a power loss costs that record, not the ring.
  std::string torn = bytes;
  // Skips the 128 bytes of the header and the 96 of the first record, then goes 40 bytes into the
  // second. The exclusive or with a nonzero value changes the byte whatever it held, so exactly
  // the record of 2 volts is lost.
  torn[128 + 96 + 40] ^= 0x5a;
  write_bytes(folder.path("torn.ring"), torn);
  const auto read = recorder::read_ring(folder.path("torn.ring"), why);
  ASSERT_TRUE(read) << why;
  EXPECT_EQ(read->damaged, 1u);
  EXPECT_EQ(volts_of(read->events), (std::vector<int>{1, 3, 4, 5}));
}

// The writer: what is recorded reaches the ring, a stop is written at once,
// and a fetch sees everything recorded before it, in slices, oldest first.
TEST(RecorderThread, WritesWhatIsRecordedAndServesAFetch) {
  Folder folder;
  const std::string path = folder.path("flight.ring");
  std::string notice;
  {
    recorder::Recorder record;
    // The capacity is above the 601 events recorded below, so nothing wraps and every one can be
    // counted.
    ASSERT_EQ(record.start({.path = path, .capacity = 1000, .device_type = 1, .device_id = "AB01T"}, notice),
              "");
    for (int volts = 1; volts <= 600; ++volts) record.record(report_of(volts));
    std::mutex lock;
    std::condition_variable done;
    std::vector<int> fetched;
    int slices = 0;
    bool last_seen = false;
    // The range takes in all times. The callback appends, because the 600 events arrive in several
    // slices, and it takes the mutex because the test's own thread reads the same variables.
    ASSERT_TRUE(record.fetch({.since_wall_ns = 0,
                              .until_wall_ns = INT64_MAX,
                              .send = [&](std::span<const Event> events, bool last) {
                                std::lock_guard hold(lock);
                                for (const Event &event : events)
                                  fetched.push_back(static_cast<int>(event.volts));
                                ++slices;
                                last_seen = last;
                                done.notify_all();
                              }}));
    std::unique_lock hold(lock);
    // The predicate is tested before waiting, so a last slice that came before this line is not
    // missed.
    ASSERT_TRUE(done.wait_for(hold, 10s, [&] { return last_seen; }));
    EXPECT_EQ(fetched, counting(1, 600));
    EXPECT_EQ(slices, 3);
    // The callback takes this mutex too, so it is given back as soon as the results have been
    // checked.
    hold.unlock();
    record.record_stop(recorder::StopReason::signal, SIGTERM);
    // Read while the writer still runs: the stop is on storage already.
    std::string why;
    const auto read = recorder::read_ring(path, why);
    ASSERT_TRUE(read) << why;
    // The 600 reports and the stop: serving the fetch leaves no event of its own.
    ASSERT_EQ(read->events.size(), 601u);
    EXPECT_EQ(read->events.back().kind, Kind::stop);
    EXPECT_EQ(read->events.back().x, SIGTERM);
  }
}

// The id becomes part of a topic, so the characters +, # and /, which have a meaning there, must
// be refused, as are capitals, an empty id, one of 33 characters and one that is not a string. The
// second half sends a slice through its payload and back, and then cuts the payload to 50 bytes,
// which must fail to parse.
TEST(RecorderFetch, RequestsAreCheckedBeforeTheyNameATopic) {
  std::string why;
  const auto good = recorder::parse_request(R"({"id":"0a1b2c","since":1000,"until":2000})", why);
  ASSERT_TRUE(good) << why;
  EXPECT_EQ(good->id, "0a1b2c");
  EXPECT_EQ(good->since_wall_ms, 1000);
  EXPECT_EQ(good->until_wall_ms, 2000);
  for (const char *bad : {"", "[]", R"({"since":1})", R"({"id":"+"})", R"({"id":"a/b"})", R"({"id":"#"})",
                          R"({"id":"ABC"})", R"({"id":""})", R"({"id":"0123456789abcdef0123456789abcdef0"})",
                          R"({"id":"ab","since":"x"})", R"({"id":7})"}) {
    EXPECT_FALSE(recorder::parse_request(bad, why)) << bad;
  }
  recorder::Slice slice;
  slice.index = 4;
  slice.last = true;
  slice.device_type = 3;
  slice.events = {report_of(11), report_of(12)};
  const auto back = recorder::parse_slice(recorder::slice_payload(slice), why);
  ASSERT_TRUE(back) << why;
  EXPECT_EQ(back->index, 4u);
  EXPECT_TRUE(back->last);
  EXPECT_EQ(back->device_type, 3);
  EXPECT_EQ(volts_of(back->events), (std::vector<int>{11, 12}));
  EXPECT_FALSE(recorder::parse_slice(recorder::slice_payload(slice).substr(0, 50), why));
}

// The plot names each series and mark, where they belong in time.
TEST(RecorderPlot, DrawsTheOutputsTheMarksAndTheVoltage) {
  std::vector<Event> events;
  std::int64_t at = 1'800'000'000'000'000'000;
  // Replaces the real stamp with one exactly 0.1 s after the last, so that positions in the plot
  // can be worked out. The order of the add calls below is therefore the time axis.
  auto add = [&](Event event) {
    at += 100'000'000;
    event.wall_ns = at;
    events.push_back(event);
  };
  auto outputs = [](int throttle, int steering) {
    Event event = recorder::stamped(Kind::outputs);
    event.x = throttle;
    event.y = steering;
    return event;
  };
  auto command = [](recorder::Verdict verdict) {
    Event event = recorder::stamped(Kind::command, static_cast<std::uint8_t>(verdict));
    event.message_type = 3;
    return event;
  };
  add(report_of(12));
  add(command(recorder::Verdict::applied));
  add(outputs(60, 70));
  add(recorder::stamped(Kind::failsafe, 1));
  add(outputs(75, 70));
  add(recorder::stamped(Kind::link, static_cast<std::uint8_t>(recorder::LinkEvent::lost)));
  add(command(recorder::Verdict::held_up));
  add(command(recorder::Verdict::backlog));
  add(command(recorder::Verdict::refused_twin));
  add(recorder::stamped(Kind::link, static_cast<std::uint8_t>(recorder::LinkEvent::up)));
  add(command(recorder::Verdict::applied));
  add(recorder::stamped(Kind::failsafe, 0));
  add(report_of(11));
  const std::string svg = recorder::plot_svg(events, 1, "AB01<&>");
  // Counts matches in the whole drawing, so a series or mark drawn twice fails as surely as a
  // missing one.
  auto count = [&](const std::string &pattern) {
    const std::regex expression(pattern);
    return std::distance(std::sregex_iterator(svg.begin(), svg.end(), expression), std::sregex_iterator());
  };
  EXPECT_EQ(count(R"(<polyline class="series" data-series="throttle")"), 1);
  EXPECT_EQ(count(R"(<polyline class="series" data-series="steering")"), 1);
  EXPECT_EQ(count(R"(<polyline class="series" data-series="bus_voltage")"), 1);
  EXPECT_EQ(count(R"(<rect class="mark failsafe")"), 1);
  EXPECT_EQ(count(R"(<rect class="mark link-down")"), 1);
  // One each for held_up, backlog and refused_twin; the two applied commands get no such mark.
  EXPECT_EQ(count(R"(<path class="mark dropped")"), 3);
  // The ID is put into the SVG as text, so its markup characters must come out as entities.
  EXPECT_NE(svg.find("AB01&lt;&amp;&gt;"), std::string::npos);
  EXPECT_EQ(svg.find("AB01<&>"), std::string::npos);
  // The failsafe's band runs from its engagement (the 4th of 13 events) to its release (the 12th).
  std::smatch band;
  // Captures the left edge and the width. The raw string has its own delimiter because the pattern
  // itself contains a closing bracket followed by a quote.
  ASSERT_TRUE(std::regex_search(
      svg, band, std::regex(R"re(class="mark failsafe" x="([0-9.]+)" y="[0-9.]+" width="([0-9.]+)")re")));
  // Thirteen events make twelve equal steps across 860 units. The band starts three steps in, at
  // 70 + 215 = 285, and lasts eight steps, about 573.3.
  const double span = 930.0 - 70.0;
  EXPECT_NEAR(std::stod(band[1]), 70 + span * 3 / 12, 1.0);
  EXPECT_NEAR(std::stod(band[2]), span * 8 / 12, 1.0);
}

// A dropped command says why, in the timeline and its JSON alike; every
// verdict the daemon records has a name of its own.
TEST(RecorderTimeline, SaysWhyEachCommandWasDropped) {
  using recorder::Verdict;
  const struct {
    Verdict verdict;
    const char *name;
  } cases[] = {
      {Verdict::held_up, "dropped as held up"},
      {Verdict::late_by_stamp, "dropped: late by its stamp"},
      {Verdict::backlog, "dropped: backlog after a silence"},
      {Verdict::held_on_path, "dropped: held on the path"},
      {Verdict::stale_at_start, "stale at start"},
      {Verdict::refused_twin, "refused: another board uses this ID"},
  };
  for (const auto &each : cases) {
    Event event = recorder::stamped(Kind::command, static_cast<std::uint8_t>(each.verdict));
    event.message_type = 3;
    // For a command event, x is printed as the age in milliseconds.
    event.x = 250;
    const std::string line = recorder::event_line(event, 1);
    EXPECT_NE(line.find(std::string("age 250 ms: ") + each.name), std::string::npos) << line;
    const std::string json = recorder::event_json(event, 1);
    EXPECT_NE(json.find(std::string(R"("verdict":")") + each.name + '"'), std::string::npos) << json;
    EXPECT_TRUE(recorder::dropped(each.verdict)) << each.name;
  }
  std::set<std::string> names;
  // Counts from 1 up to refused_twin and expects as many different names, so two verdicts sharing
  // a name make the set too small. A verdict numbered above refused_twin is covered only once this
  // bound is moved.
  for (int detail = 1; detail <= static_cast<int>(Verdict::refused_twin); ++detail)
    names.insert(recorder::verdict_name(static_cast<Verdict>(detail)));
  EXPECT_EQ(names.size(), static_cast<std::size_t>(Verdict::refused_twin));
  EXPECT_FALSE(names.contains("unknown"));
}

}  // namespace
