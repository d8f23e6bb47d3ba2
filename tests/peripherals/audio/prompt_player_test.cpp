/*
 * Checks how one sound output passes from prompt to prompt: a newer request cuts off the playing
 * one, only the newest of several waiting requests plays, and waiting for a stuck device ends at a
 * limit. MP3 files go through PromptPlayer into a RecordingSink, and segments() folds its timed
 * events into one entry per prompt. HeldStopSink and StallingSink wrap that recorder and block in
 * Stop or Write, which freezes the player at a known point while other threads call Run.
 * Initialize has to come before Run for sound to come out; one test leaves it out on purpose.
 */
#include "peripherals/audio/prompt_player.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "manual_clock.h"
#include "peripherals/audio/recording_sink.h"
#include "test_media.h"

namespace manless {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::Media;
using testing::Seconds;
using Event = RecordingSink::Event;
using SteadyClock = std::chrono::steady_clock;

// Integer division drops any remainder, so a product such as 280 * kFramesPerMs never exceeds the
// true frame count of 280 ms and can serve as a lower bound.
constexpr size_t kFramesPerMs = kAudioRate / 1000;

// A prompt's share of the record: its writes up to the Stop that ended it.
struct Segment {
  // Zero doubles as the mark that no sound has been written yet, which is how segments()
  // recognises the first write.
  size_t frames = 0;
  SteadyClock::time_point firstWrite{}, stopAt{};
};

// Walks the events in order and closes a segment at every event that is not a Write. A Stop with
// no write before it still yields a segment, with zero frames, so the size checks in the tests
// also catch a surplus Stop.
std::vector<Segment> segments(const std::vector<Event>& events) {
  std::vector<Segment> out;
  Segment cur;
  for (const auto& e : events) {
    if (e.kind == Event::Kind::Write) {
      if (cur.frames == 0) cur.firstWrite = e.at;
      cur.frames += e.frames;
    } else {
      cur.stopAt = e.at;
      out.push_back(cur);
      // Starting from a fresh value resets the frame count to 0, so the next Write sets firstWrite
      // again.
      cur = Segment{};
    }
  }
  if (cur.frames) out.push_back(cur);  // a prompt without its Stop: a fault the tests see
  return out;
}

// Members are built in the order declared: logs first because the player takes its log, then sink
// because the player's unique_ptr is made from it. Destruction runs the other way, so the log
// outlives the player.
struct Player {
  LogCapture logs{"AUDIO"};
  // Borrowed: the unique_ptr handed to the player owns the sink, and this pointer is only for
  // reading the record while the player exists.
  RecordingSink* sink;
  PromptPlayer player;

  explicit Player(Error openError = {})
      : sink(new RecordingSink(100ms, openError)), player(std::unique_ptr<AudioSink>(sink), logs.log()) {}
};

TEST(PromptPlayer, NewerPromptCutsOffTheOneThatPlays) {
  Player p;
  ASSERT_FALSE(p.player.Initialize(nullptr));
  const auto& media = Media();

  auto t0 = SteadyClock::now();
  // Run keeps its thread for as long as the prompt plays, so the prompt to be cut off needs a
  // thread of its own.
  std::thread first([&] { p.player.Run(media.long3s); });
  ASSERT_TRUE(p.sink->WaitForFrames(300 * kFramesPerMs, 5s));
  // The time itself is the input here: 4 ms into a 10 ms piece, so the request
  // lands inside one rather than right after one. Only the printed figure
  // depends on it; no assertion does.
  std::this_thread::sleep_for(4ms);
  // Taken before the call, so the measured cut-off time includes everything Run does to take over
  // the output.
  auto request = SteadyClock::now();
  p.player.Run(media.short300ms);
  auto secondDone = SteadyClock::now();
  first.join();

  auto events = p.sink->Events();
  auto segs = segments(events);
  ASSERT_EQ(segs.size(), 2u);
  // The first prompt after start begins at once: nothing to wait for.
  EXPECT_LT(segs[0].firstWrite - t0, 500ms);

  // How much of the old prompt went out after the request, and when it was silenced.
  size_t lateFrames = 0;
  // Only events up to the first Stop belong to the old prompt; going on would count the new
  // prompt's writes as late sound.
  for (const auto& e : events) {
    if (e.kind == Event::Kind::Stop) break;
    if (e.at >= request) lateFrames += e.frames;
  }
  auto cut = segs[0].stopAt - request;
  std::printf("cut-off: old prompt silenced %.1f ms after the request, %.1f ms of its sound written after it\n",
              Seconds(cut) * 1000, double(lateFrames) / kFramesPerMs);
  EXPECT_LT(cut, 100ms);
  EXPECT_LT(lateFrames, 100 * kFramesPerMs);
  // The request came after roughly 300 ms of sound, so 2000 ms is a generous ceiling that a prompt
  // played to its end, at 3000 ms, still breaks.
  EXPECT_LT(segs[0].frames, 2000 * kFramesPerMs) << "the 3 s prompt was not cut off";

  // The newer prompt plays whole, after the old one was silenced.
  EXPECT_GE(segs[1].firstWrite, segs[0].stopAt);
  // The bound sits 20 ms under the nominal 300 ms, so small differences in the decoded length do
  // not fail the test.
  EXPECT_GE(segs[1].frames, 280 * kFramesPerMs);
  // About 2.7 s of the old prompt was still unwritten at the request, so a player that let it
  // finish would exceed 2 s.
  EXPECT_LT(secondDone - request, 2s) << "the newer prompt waited for the old one to end";

  EXPECT_TRUE(p.logs.Has("Playing " + media.long3s));
  EXPECT_TRUE(p.logs.Has("Playing " + media.short300ms));
  // A prompt that was cut off logs its end just like one that played through, hence two lines.
  EXPECT_EQ(p.logs.Count("audio done."), 2);
}

// Holds the cut of the playing prompt until released, so that several newer
// requests can line up behind it.
class HeldStopSink final : public AudioSink {
 public:
  // Keeps a reference to the recorder, so the recorder must outlive the player that owns this
  // sink. The test declares it first for that reason.
  explicit HeldStopSink(RecordingSink& rec) : rec_(rec) {}
  Error Open() override { return rec_.Open(); }
  Error Write(const int16_t* s, size_t n, std::stop_token stop) override { return rec_.Write(s, n, stop); }
  std::chrono::nanoseconds Queued() override { return rec_.Queued(); }
  // Reports that the cut has begun, then sleeps until Release(). The wait gives up the mutex, so
  // WaitEntered() and Release() can take it meanwhile. The recorder sees the Stop only after the
  // release.
  Error Stop() override {
    std::unique_lock<std::mutex> l(mu_);
    entered_ = true;
    cv_.notify_all();
    // The flag is never reset: a Release() that comes early is not lost, and later Stops, such as
    // the one ending the newest prompt, pass straight through.
    cv_.wait(l, [&] { return released_; });
    return rec_.Stop();
  }
  void WaitEntered() {
    std::unique_lock<std::mutex> l(mu_);
    // Returns at once if a Stop has already begun, since the flag stays set.
    cv_.wait(l, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  RecordingSink& rec_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

TEST(PromptPlayer, OfSeveralWaitingRequestsOnlyTheNewestPlays) {
  LogCapture logs{"AUDIO"};
  RecordingSink rec;
  // The raw pointer stays usable for WaitEntered() and Release() after the player takes ownership
  // on the next line.
  auto* held = new HeldStopSink(rec);
  PromptPlayer player(std::unique_ptr<AudioSink>(held), logs.log());
  ASSERT_FALSE(player.Initialize(nullptr));
  const auto& media = Media();

  std::thread playing([&] { player.Run(media.long3s); });
  // The long prompt must be sounding before the next request, otherwise there would be nothing to
  // cut and Stop would not be held.
  ASSERT_TRUE(rec.WaitForFrames(50 * kFramesPerMs, 5s));
  std::thread older([&] { player.Run(media.tone1s); });
  held->WaitEntered();  // the playing prompt saw the request and is being cut
  std::thread newest([&] { player.Run(media.short300ms); });
  // The cut is released only when the third request has been counted. Released earlier, the 1 s
  // tone could still be the newest request and would rightly play. The 5 s deadline keeps a lost
  // request from hanging the loop.
  for (auto until = SteadyClock::now() + 5s; player.RequestCount() < 3 && SteadyClock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(player.RequestCount(), 3u);
  held->Release();
  older.join();
  newest.join();
  playing.join();

  EXPECT_FALSE(logs.Has("Playing " + media.tone1s)) << "a superseded request played";
  EXPECT_TRUE(logs.Has("Playing " + media.short300ms));
  auto segs = segments(rec.Events());
  // Three requests but two segments: the prompt that was cut and the newest one. The superseded
  // request left neither a write nor a Stop.
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_GE(segs[1].frames, 280 * kFramesPerMs);
  // The ceiling leaves room for the padding MP3 encoding adds to 300 ms, yet rules out the 1 s
  // tone.
  EXPECT_LT(segs[1].frames, 400 * kFramesPerMs);
}

// A sound device that stops taking data: once Stall() is called, the next
// write blocks until Release(). A device wait ends on a stop request too; a
// call stuck in the driver (`honoursStop` false) does not.
class StallingSink final : public AudioSink {
 public:
  StallingSink(RecordingSink& rec, bool honoursStop) : rec_(rec), honoursStop_(honoursStop) {}
  Error Open() override { return rec_.Open(); }
  // The stall is dealt with under the mutex in an inner block. The lock is gone before the
  // recorder is called, so Stall() and Blocked() do not have to wait for a write in progress.
  Error Write(const int16_t* s, size_t n, std::stop_token stop) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      if (stall_) {
        blocked_ = true;
        cv_.notify_all();
        // This wait returns when the stall is lifted or when a stop is requested; the flag tells
        // the two apart afterwards.
        if (honoursStop_) cv_.wait(l, stop, [&] { return !stall_; });
        else cv_.wait(l, [&] { return !stall_; });
        blocked_ = false;
        // Must be read before the flag is cleared on the next line, or a stop request would look
        // like a release and the data would be recorded.
        const bool released = !stall_;
        stall_ = false;  // one stall only
        cv_.notify_all();
        if (!released) return Err(kAudioWriteStopped);
      }
    }
    return rec_.Write(s, n, stop);
  }
  std::chrono::nanoseconds Queued() override { return rec_.Queued(); }
  Error Stop() override { return rec_.Stop(); }

  // Takes effect at the next Write; a write already handed to the recorder is not held back.
  void Stall() {
    std::lock_guard<std::mutex> l(mu_);
    stall_ = true;
  }
  // Gives up after 5 s and returns false, so a player that stopped writing fails the test instead
  // of hanging it.
  bool WaitBlocked() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 5s, [&] { return blocked_; });
  }
  bool Blocked() {
    std::lock_guard<std::mutex> l(mu_);
    return blocked_;
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    stall_ = false;
    cv_.notify_all();
  }

 private:
  RecordingSink& rec_;
  const bool honoursStop_;
  std::mutex mu_;
  // The plain std::condition_variable has no wait that takes a stop token, which Write needs.
  std::condition_variable_any cv_;
  bool stall_ = false, blocked_ = false;
};

TEST(PromptPlayer, NewerPromptEndsAnOlderOneWaitingOnAStalledDevice) {
  LogCapture logs{"AUDIO"};
  RecordingSink rec;
  auto* sink = new StallingSink(rec, true);
  PromptPlayer player(std::unique_ptr<AudioSink>(sink), logs.log());
  ASSERT_FALSE(player.Initialize(nullptr));
  const auto& media = Media();

  std::thread older([&] { player.Run(media.long3s); });
  ASSERT_TRUE(rec.WaitForFrames(50 * kFramesPerMs, 5s));
  sink->Stall();
  ASSERT_TRUE(sink->WaitBlocked());
  // Read while the old prompt is blocked. Its stopped write returns an error without reaching the
  // recorder, so all later growth belongs to the newer prompt.
  const size_t before = rec.Frames();
  auto request = SteadyClock::now();
  player.Run(media.short300ms);
  older.join();

  EXPECT_TRUE(logs.Has("Playing " + media.short300ms));
  EXPECT_GE(rec.Frames() - before, 280 * kFramesPerMs) << "the newer prompt played whole";
  auto segs = segments(rec.Events());
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_LT(segs[1].firstWrite - request, 500ms) << "the newer prompt waited for the stalled write";
  // The sink answered the stop with kAudioWriteStopped, and the player must not report that code
  // as a write error.
  EXPECT_FALSE(logs.HasPrefix("writing audio failed")) << "a cut-off prompt is no failure";
  EXPECT_EQ(logs.Count("audio done."), 2);
}

TEST(PromptPlayer, PromptStuckInTheDeviceDoesNotHoldTheNextOnes) {
  LogCapture logs{"AUDIO"};
  ManualClock clock;
  RecordingSink rec;
  // With false the sink ignores the stop request, so the old prompt cannot be ended from outside
  // and the newer one has to give up instead.
  auto* sink = new StallingSink(rec, false);
  PromptPlayer player(std::unique_ptr<AudioSink>(sink), logs.log(), clock);
  ASSERT_FALSE(player.Initialize(nullptr));
  const auto& media = Media();

  std::thread stuck([&] { player.Run(media.long3s); });
  ASSERT_TRUE(rec.WaitForFrames(50 * kFramesPerMs, 5s));
  sink->Stall();
  ASSERT_TRUE(sink->WaitBlocked());

  std::atomic<bool> returned{false};
  std::thread newer([&] {
    player.Run(media.short300ms);
    returned = true;
  });
  // The manual clock is moved only once the newer prompt is inside its hand-over wait, so the
  // advance counts against that wait and no real time has to pass.
  ASSERT_TRUE(clock.AwaitWait("prompt.handover"));
  clock.Advance(kPromptHandOverLimit);
  newer.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(logs.Has("audio output still held by an earlier prompt, skipping playback: " + media.short300ms));
  EXPECT_FALSE(logs.Has("Playing " + media.short300ms));
  // Shows that the newer prompt returned because of the limit and not because the stall had ended.
  EXPECT_TRUE(sink->Blocked()) << "the old prompt is still stuck";

  // The device comes back: the stuck prompt ends and the next one plays.
  sink->Release();
  // Joined before the frames are read, so whatever the freed prompt still writes is not credited
  // to the next one.
  stuck.join();
  const size_t before = rec.Frames();
  player.Run(media.short300ms);
  EXPECT_TRUE(logs.Has("Playing " + media.short300ms));
  EXPECT_GE(rec.Frames() - before, 280 * kFramesPerMs);
}

TEST(PromptPlayer, FilesThatCannotPlayAreLoggedAndTheNextPromptPlays) {
  const auto& media = Media();
  struct Case {
    const char* name;
    std::string file;
    std::string logPrefix;
    bool plays;  // some sound comes out
  };
  // A folder can be opened for reading on Linux and fails only at the read, so its expected
  // message says read where the missing file's says open. The truncated file is the one case that
  // still gives sound.
  const Case cases[] = {
      {"missing", media.dir + "/nope.mp3",
       "reading my-file.mp3 failed: open " + media.dir + "/nope.mp3: No such file or directory", false},
      {"folder", media.dir + "/", "reading my-file.mp3 failed: read " + media.dir + "/: is a directory", false},
      {"not mp3", media.garbage, "creating MP3 decoder failed: ", false},
      {"empty", media.empty, "creating MP3 decoder failed: empty file", false},
      {"22050 Hz", media.mono22k, "creating MP3 decoder failed: " + media.mono22k + " is 22050 Hz", false},
      {"cut short", media.truncated, "Playing " + media.truncated, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh player and log for each case, so no line from an earlier case can satisfy a check.
    Player p;
    ASSERT_FALSE(p.player.Initialize(nullptr));
    p.player.Run(c.file);
    EXPECT_TRUE(p.logs.HasPrefix(c.logPrefix)) << "log lines:\n" << ::testing::PrintToString(p.logs.Messages());
    EXPECT_EQ(p.sink->Frames() > 0, c.plays);
    // Has to run before the follow-up prompt, which logs a Playing line of its own.
    EXPECT_EQ(p.logs.HasPrefix("Playing "), c.plays);

    // The truncated file has already written frames, so the follow-up prompt is measured by the
    // difference.
    size_t before = p.sink->Frames();
    p.player.Run(media.short300ms);
    EXPECT_TRUE(p.logs.Has("Playing " + media.short300ms));
    EXPECT_GE(p.sink->Frames() - before, 280 * kFramesPerMs);
  }
}

TEST(PromptPlayer, WithoutOutputEveryPromptIsSkippedAtOnce) {
  Player p;  // never initialised
  const std::string file = Media().long3s;  // made before the clock starts: encoding takes time
  auto start = SteadyClock::now();
  p.player.Run(file);
  // Well under the 3 s the file would take to play, so a pass means that playback was skipped and
  // not merely silent.
  EXPECT_LT(SteadyClock::now() - start, 1s);
  EXPECT_TRUE(p.logs.Has("Audio context not initialized, skipping playback: " + Media().long3s));
  EXPECT_TRUE(p.sink->Events().empty());
}

TEST(PromptPlayer, SpeakerMissingAlertsAndReturnsTheError) {
  Player p(Err("no such card"));
  std::vector<std::vector<std::string>> alerts;
  // Collects each alert and returns an empty Error, which stands for an alert that was delivered.
  Error e = p.player.Initialize([&](const std::string& m, const std::string& code, const std::string& icon) {
    alerts.push_back({m, code, icon});
    return Error();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "no such card");
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0], (std::vector<std::string>{"Speaker tidak terhubung", "716", ""}));
  EXPECT_TRUE(p.logs.HasPrefix("failed to create audio context: no such card"));
  EXPECT_FALSE(p.logs.Has("Audio ready"));
  EXPECT_FALSE(p.player.Ready());

  // A failed Initialize leaves the player usable: Run logs the skip and returns without touching
  // the sink.
  p.player.Run(Media().short300ms);
  EXPECT_TRUE(p.logs.Has("Audio context not initialized, skipping playback: " + Media().short300ms));
  EXPECT_EQ(p.sink->Frames(), 0u);
}

TEST(PromptPlayer, ReadyOutputLogsAudioReady) {
  Player p;
  bool alerted = false;
  // With a working output the alert callback must stay uncalled, which the flag checks at the end.
  EXPECT_FALSE(p.player.Initialize([&](auto&, auto&, auto&) {
    alerted = true;
    return Error();
  }));
  EXPECT_TRUE(p.player.Ready());
  EXPECT_TRUE(p.sink->Opened());
  EXPECT_TRUE(p.logs.Has("Audio ready"));
  EXPECT_FALSE(alerted);
}

}  // namespace
}  // namespace manless
