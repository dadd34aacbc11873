// System wrappers: dates and file times against Python's datetime, the clocks,
// user, host, process and session names against the system's own tools, the
// boot record of a utmp file written by the C library, environment variables
// and recursive mutexes.
#include "runtime/system.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include "runtime/checks.h"
#include "runtime/status.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/text.h"

namespace {
using vyntest::Narrow;

// Tests that compare against Python skip when the interpreter path is not executable.
bool HavePython() {
    return access(vyntest::kPython, X_OK) == 0;
}

// Strips trailing newlines and spaces from tool output, so "alice\n" becomes "alice"; leading
// whitespace is kept.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Wide text to UTF-8 for comparisons with what tools print.
std::string Utf8(const WCHAR* wide) {
    // Gives "<null>" for a null pointer or a failed conversion, so a comparison fails with
    // readable text rather than crashing; the buffer WideToUtf8 hands back is released with free.
    char* utf8 = nullptr;
    if (!wide || FAILED(WideToUtf8(wide, &utf8, nullptr)))
        return "<null>";
    std::string out = utf8;
    free(utf8);
    return out;
}

// wDayOfWeek stays zero from value-initialisation; every field is narrowed to 16 bits, so a year
// above 65535 would wrap.
DateTime Make(unsigned y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
              unsigned ms = 0) {
    DateTime t{};
    t.wYear = static_cast<uint16_t>(y);
    t.wMonth = static_cast<uint16_t>(mo);
    t.wDay = static_cast<uint16_t>(d);
    t.wHour = static_cast<uint16_t>(h);
    t.wMinute = static_cast<uint16_t>(mi);
    t.wSecond = static_cast<uint16_t>(s);
    t.wMilliseconds = static_cast<uint16_t>(ms);
    return t;
}

// Prints year, month, day of week, day, hour, minute, second and millisecond in that order, the
// order the Python script and the date format also print, so whole lines compare as strings.
std::string Text(const DateTime& t) {
    std::ostringstream out;
    out << t.wYear << ' ' << t.wMonth << ' ' << t.wDayOfWeek << ' ' << t.wDay << ' ' << t.wHour
        << ' ' << t.wMinute << ' ' << t.wSecond << ' ' << t.wMilliseconds;
    return out.str();
}

// ---- Dates and file times ----

TEST(DateTimeConversion, EdgeTable) {
    // A file time counts 100-nanosecond ticks from 1601-01-01 00:00, so one millisecond past that
    // origin is 10000 ticks; on refusal the expected tick count is unused.
    struct Case {
        DateTime date;
        HRESULT hr;
        uint64_t fileTime;
    } cases[] = {
        {Make(1601, 1, 1), S_OK, 0},
        {Make(1970, 1, 1), S_OK, kFileTimeUnixEpoch},
        {Make(1601, 1, 2), S_OK, kFileTimeDay},
        {Make(1601, 1, 1, 0, 0, 0, 1), S_OK, 10000},
        {Make(2024, 2, 29), S_OK, 133536384000000000ULL},
        {Make(2000, 2, 29), S_OK, 125962560000000000ULL},
        {Make(2023, 2, 29), E_INVALIDARG, 0},
        {Make(1900, 2, 29), E_INVALIDARG, 0},
        {Make(1600, 12, 31), E_INVALIDARG, 0},
        {Make(2024, 13, 1), E_INVALIDARG, 0},
        {Make(2024, 0, 1), E_INVALIDARG, 0},
        {Make(2024, 4, 31), E_INVALIDARG, 0},
        {Make(2024, 4, 0), E_INVALIDARG, 0},
        {Make(2024, 1, 1, 24), E_INVALIDARG, 0},
        {Make(2024, 1, 1, 0, 60), E_INVALIDARG, 0},
        {Make(2024, 1, 1, 0, 0, 60), E_INVALIDARG, 0},
        {Make(2024, 1, 1, 0, 0, 0, 1000), E_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        // A sentinel that a refused conversion must leave untouched: errors write nothing to the
        // output.
        uint64_t fileTime = 0xDEADBEEF;
        EXPECT_EQ(DateTimeToFileTime(&c.date, &fileTime), c.hr) << Text(c.date);
        if (c.hr == S_OK)
            EXPECT_EQ(fileTime, c.fileTime) << Text(c.date);
        else
            EXPECT_EQ(fileTime, 0xDEADBEEFu) << Text(c.date);
    }
    // The day of week is not read.
    DateTime withWeekday = Make(1970, 1, 1);
    withWeekday.wDayOfWeek = 6;
    uint64_t fileTime = 0;
    EXPECT_EQ(DateTimeToFileTime(&withWeekday, &fileTime), S_OK);
    EXPECT_EQ(fileTime, kFileTimeUnixEpoch);

    DateTime date{};
    const uint64_t zero = 0;
    // Converting back fills in the day of week counted from Sunday as 0, as the script's
    // isoweekday() % 7 does, so the origin day prints 1 in the third field.
    EXPECT_EQ(FileTimeToDateTime(&zero, &date), S_OK);
    EXPECT_EQ(Text(date), "1601 1 1 1 0 0 0 0"); // a Monday
}

// A table of file times and of candidate dates drawn with a fixed seed; Python's
// datetime (proleptic Gregorian, 1601..9999) computes every expected value in one run.
TEST(DateTimeConversion, AgreesWithPythonDatetime) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    // limit becomes the tick count of 9999-12-31 23:59:59.999, the last millisecond Python's
    // datetime can hold.
    uint64_t limit = 0; // 10000-01-01 lies beyond Python's range
    DateTime last = Make(9999, 12, 31, 23, 59, 59, 999);
    ASSERT_EQ(DateTimeToFileTime(&last, &limit), S_OK);
    std::mt19937_64 rng(0x5eed1601);
    // Ticks 1 and 9999 lie inside the first millisecond, and limit + 9999 is the last tick before
    // the year 10000.
    std::vector<uint64_t> times = {0, 1, 9999, 10000, kFileTimeUnixEpoch, limit, limit + 9999};
    // Around month and leap-year boundaries, then anywhere.
    const unsigned boundaryYears[] = {1601, 1699, 1700, 1900, 2000, 2024, 2100, 2400, 9999};
    // For each boundary year the first tick of February, March and December and the tick just
    // before it, so the last moments of January 31, November 30 and of February 28 or 29 are
    // covered; 1700, 1900 and 2100 are not leap years, while 2000, 2024 and 2400 are.
    for (unsigned y : boundaryYears)
        for (unsigned mo : {2u, 3u, 12u}) {
            DateTime t = Make(y, mo, 1);
            uint64_t ft = 0;
            ASSERT_EQ(DateTimeToFileTime(&t, &ft), S_OK);
            times.push_back(ft - 1);
            times.push_back(ft);
        }
    // Random ticks up to limit + 9999, all still inside Python's range.
    for (int i = 0; i < 4000; ++i)
        times.push_back(rng() % (limit + 10000));
    struct Candidate {
        unsigned v[7];
    };
    std::vector<Candidate> candidates;
    // Fields are drawn partly out of range (month 0..13, day 0..32, hour 0..24, minute and second
    // 0..60, milliseconds 0..1000) to exercise refusals; every fourth year comes from 1595..1606
    // so it straddles 1601.
    for (int i = 0; i < 4000; ++i) {
        Candidate c;
        c.v[0] = (i % 4 == 0) ? 1595 + static_cast<unsigned>(rng() % 12)
                              : 1 + static_cast<unsigned>(rng() % 9999);
        c.v[1] = static_cast<unsigned>(rng() % 14);
        c.v[2] = static_cast<unsigned>(rng() % 33);
        c.v[3] = static_cast<unsigned>(rng() % 25);
        c.v[4] = static_cast<unsigned>(rng() % 61);
        c.v[5] = static_cast<unsigned>(rng() % 61);
        c.v[6] = static_cast<unsigned>(rng() % 1001);
        if (i % 2)
            c.v[2] = 28 + static_cast<unsigned>(rng() % 4); // mostly month ends
        candidates.push_back(c);
    }
    // One query per line, "T ticks" or "D y mo d h mi s ms"; the script answers each with one line
    // in the same order, which the loops below rely on.
    std::string input;
    for (uint64_t t : times)
        input += "T " + std::to_string(t) + "\n";
    for (const Candidate& c : candidates) {
        input += "D";
        for (unsigned v : c.v)
            input += " " + std::to_string(v);
        input += "\n";
    }
    // Ticks are floored to microseconds and the printed milliseconds are floored again, matching a
    // conversion that drops sub-millisecond ticks; dates Python rejects, and any year before 1601,
    // print 'invalid'.
    const char* script = R"(
import sys, datetime
base = datetime.datetime(1601, 1, 1)
for line in open(sys.argv[1]):
    f = line.split()
    if f[0] == 'T':
        dt = base + datetime.timedelta(microseconds=int(f[1]) // 10)
        print(dt.year, dt.month, dt.isoweekday() % 7, dt.day, dt.hour, dt.minute, dt.second,
              dt.microsecond // 1000)
    else:
        y, mo, d, h, mi, s, ms = map(int, f[1:])
        try:
            dt = datetime.datetime(y, mo, d, h, mi, s, ms * 1000)
        except ValueError:
            print('invalid')
            continue
        print('invalid' if y < 1601 else (dt - base) // datetime.timedelta(microseconds=1) * 10)
)";
    // Through a file: the answers are larger than a pipe holds.
    vyntest::TempDir dir;
    vyntest::ProcessResult r =
        vyntest::RunProgram({vyntest::kPython, "-c", script, dir.write("dates", input)});
    ASSERT_EQ(r.exitCode, 0);
    std::istringstream answers(r.output);
    std::string line;
    int failures = 0;
    // Each file time must give the script's line, and converting back must give the tick count
    // floored to a millisecond, so 9999 returns as 0 while 10000 stays 10000.
    for (uint64_t t : times) {
        ASSERT_TRUE(std::getline(answers, line));
        DateTime date{};
        ASSERT_EQ(FileTimeToDateTime(&t, &date), S_OK);
        // Every mismatch is counted, but only the first nine are reported, which keeps a broken
        // conversion from flooding the log.
        if (Text(date) != line && ++failures < 10)
            ADD_FAILURE() << "file time " << t << ": " << Text(date) << ", python " << line;
        uint64_t back = 0;
        ASSERT_EQ(DateTimeToFileTime(&date, &back), S_OK) << t;
        EXPECT_EQ(back, t - t % 10000) << t;
    }
    for (const Candidate& c : candidates) {
        ASSERT_TRUE(std::getline(answers, line));
        DateTime date = Make(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5], c.v[6]);
        uint64_t fileTime = 0;
        // A refused date must be one Python refuses too, and an accepted one must give Python's
        // tick count exactly.
        const HRESULT hr = DateTimeToFileTime(&date, &fileTime);
        const std::string got = hr == S_OK ? std::to_string(fileTime) : "invalid";
        if (got != line && ++failures < 10)
            ADD_FAILURE() << Text(date) << ": " << got << ", python " << line;
    }
    EXPECT_EQ(failures, 0);
}

// Past Python's range the conversions stay consistent day by day, up to the
// last date whose file time fits in 64 bits; later dates are refused.
TEST(DateTimeConversion, BeyondYear9999) {
    std::mt19937_64 rng(60055);
    DateTime previous = Make(9999, 12, 31);
    uint64_t previousTime = 0;
    ASSERT_EQ(DateTimeToFileTime(&previous, &previousTime), S_OK);
    // Steps forward by 1 to 4000 whole days from 9999-12-31; whole days carry no sub-millisecond
    // ticks, so each step must round-trip exactly. The loop stops once the addition wraps past 64
    // bits.
    for (int i = 0; i < 20000; ++i) {
        const uint64_t t = previousTime + kFileTimeDay * (1 + rng() % 4000);
        if (t < previousTime)
            break;
        DateTime date{};
        ASSERT_EQ(FileTimeToDateTime(&t, &date), S_OK);
        uint64_t back = 0;
        ASSERT_EQ(DateTimeToFileTime(&date, &back), S_OK) << Text(date);
        ASSERT_EQ(back, t) << Text(date);
        previousTime = t;
    }
    // The largest tick count lands on 60056-05-28 05:36:10.955, a Sunday; it ends in 1615 ticks
    // below a millisecond, which the round trip drops.
    const uint64_t maxTime = UINT64_MAX;
    DateTime lastDate{};
    ASSERT_EQ(FileTimeToDateTime(&maxTime, &lastDate), S_OK);
    EXPECT_EQ(Text(lastDate), "60056 5 0 28 5 36 10 955");
    uint64_t back = 0;
    ASSERT_EQ(DateTimeToFileTime(&lastDate, &back), S_OK);
    EXPECT_EQ(back, maxTime - maxTime % 10000);
    // The next day would need more than 64 bits and is refused, as is the year 65535, the largest
    // value wYear can hold.
    DateTime nextDay = Make(60056, 5, 29);
    EXPECT_EQ(DateTimeToFileTime(&nextDay, &back), E_INVALIDARG);
    DateTime lastYear = Make(65535, 12, 31);
    EXPECT_EQ(DateTimeToFileTime(&lastYear, &back), E_INVALIDARG);
}

// Null records give E_INVALIDARG by default; after RuntimeCheckForce(true) inside each death
// block, the same calls must end the child process instead.
TEST(DateTimeConversion, NullRecordIsReportedByTheRuntimeChecks) {
    uint64_t fileTime = 0;
    EXPECT_EQ(DateTimeToFileTime(nullptr, &fileTime), E_INVALIDARG);
    EXPECT_EQ(FileTimeToDateTime(&fileTime, nullptr), E_INVALIDARG);
    // The threadsafe style re-runs the test binary for each death test instead of forking the
    // current, possibly threaded, process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            RuntimeCheckForce(true);
            DateTimeToFileTime(nullptr, &fileTime);
        },
        "");
    EXPECT_DEATH(
        {
            RuntimeCheckForce(true);
            FileTimeToDateTime(&fileTime, nullptr);
        },
        "");
}

TEST(FileTimes, UnixTimespecAndTimeval) {
    // Seconds are floored toward negative infinity, so one tick before the Unix epoch is -1 s plus
    // 999999900 ns rather than 0 s minus 100 ns; the largest tick count reaches 1833029933770 s.
    struct Case {
        uint64_t fileTime;
        int64_t seconds;
        long nanoseconds;
    } cases[] = {
        {kFileTimeUnixEpoch, 0, 0},
        {kFileTimeUnixEpoch + 1, 0, 100},
        {kFileTimeUnixEpoch + 10000000, 1, 0},
        {kFileTimeUnixEpoch + 17000000009ULL, 1700, 900},
        {kFileTimeUnixEpoch - 1, -1, 999999900},
        {kFileTimeUnixEpoch - 10000000, -1, 0},
        {0, -11644473600LL, 0},
        {UINT64_MAX, 1833029933770LL, 955161500},
    };
    for (const Case& c : cases) {
        int64_t seconds = 0;
        EXPECT_EQ(FileTimeToUnixTime(c.fileTime, &seconds), S_OK);
        EXPECT_EQ(seconds, c.seconds) << c.fileTime;
        struct timespec ts {};
        EXPECT_EQ(FileTimeToTimespec(c.fileTime, &ts), S_OK);
        EXPECT_EQ(ts.tv_sec, c.seconds) << c.fileTime;
        EXPECT_EQ(ts.tv_nsec, c.nanoseconds) << c.fileTime;
        struct timeval tv {};
        EXPECT_EQ(FileTimeToTimeval(c.fileTime, &tv), S_OK);
        EXPECT_EQ(tv.tv_sec, c.seconds) << c.fileTime;
        EXPECT_EQ(tv.tv_usec, c.nanoseconds / 1000) << c.fileTime;
        uint64_t back = 0;
        EXPECT_EQ(TimespecToFileTime(&ts, &back), S_OK);
        EXPECT_EQ(back, c.fileTime) << c.fileTime;
        EXPECT_EQ(UnixTimeToFileTime(c.seconds, &back), S_OK);
        // Whole seconds lose the sub-second ticks: 17000000009 ticks past the epoch are 1700 s and
        // 900 ns, and 1700 s converts back to 17000000000 ticks.
        EXPECT_EQ(back, c.fileTime - c.nanoseconds / 100) << c.fileTime;
    }
    // Nanoseconds are truncated to whole ticks: 1 s plus 999999999 ns is 19999999 ticks, and the
    // last 99 ns are dropped.
    struct timespec ts = {1, 999999999};
    uint64_t fileTime = 0;
    EXPECT_EQ(TimespecToFileTime(&ts, &fileTime), S_OK);
    EXPECT_EQ(fileTime, kFileTimeUnixEpoch + 19999999);
}

// The results are -1, 0 or 1 under unsigned 64-bit order; the cases require the high 32 bits to
// decide first and both halves to compare as unsigned.
TEST(FileTimes, Compare) {
    struct Case {
        uint64_t a, b;
        int result;
    } cases[] = {
        {5, 5, 0},
        {0x100000000ULL, 0xFFFFFFFFULL, 1}, // the high word decides
        {0xFFFFFFFFULL, 0x100000000ULL, -1},
        {0x80000000ULL, 0x7FFFFFFFULL, 1}, // words compare unsigned
        {0x8000000000000000ULL, 1, 1},
        {0, UINT64_MAX, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FileTimeCompare(&c.a, &c.b), c.result) << c.a << " " << c.b;
    uint64_t x = 1;
    // A null on either side, or on both, yields -1 rather than an equality result.
    EXPECT_EQ(FileTimeCompare(nullptr, &x), -1);
    EXPECT_EQ(FileTimeCompare(&x, nullptr), -1);
    EXPECT_EQ(FileTimeCompare(nullptr, nullptr), -1);
}

TEST(Clock, FileTimeNowFollowsTheSystemClock) {
    // time() reads the coarse clock, which can lag the precise one by a tick
    // across a second boundary: compare with the precise clock on both sides.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t before = ts.tv_sec;
    uint64_t now = 0;
    ASSERT_EQ(FileTimeNow(&now), S_OK);
    clock_gettime(CLOCK_REALTIME, &ts);
    const time_t after = ts.tv_sec;
    int64_t seconds = 0;
    // The runtime's reading must lie between the two precise-clock seconds taken around it.
    FileTimeToUnixTime(now, &seconds);
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
}

TEST(Clock, LocalDateTimeAgreesWithDate) {
    // A zone far from UTC with a half-hour offset and no daylight saving.
    const char* oldTz = getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    // In a POSIX TZ string the sign is inverted, so "XST-5:30" is five and a half hours east of
    // UTC with no daylight-saving rule; tzset makes this process see it, and the date child
    // inherits it through the environment.
    setenv("TZ", "XST-5:30", 1);
    tzset();
    std::string expected, got;
    // Three readings at most; each compares every field but milliseconds, since the date format
    // prints none.
    for (int attempt = 0; attempt < 3; ++attempt) {
        DateTime now{};
        ASSERT_EQ(GetLocalDateTime(&now), S_OK);
        EXPECT_LE(now.wMilliseconds, 999);
        // The format prints unpadded fields, with %w counting Sunday as 0, in the same order Text
        // uses.
        vyntest::ProcessResult r = vyntest::RunProgram({"date", "+%Y %-m %w %-d %-H %-M %-S"});
        ASSERT_EQ(r.exitCode, 0);
        expected = Trim(r.output);
        got = Text(now);
        // Drops the trailing millisecond field.
        got = got.substr(0, got.rfind(' '));
        if (got == expected)
            break; // else a second boundary passed between the two readings
    }
    EXPECT_EQ(got, expected);
    // Restores or removes TZ, then calls tzset again so later tests see the original zone.
    if (oldTz)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(Clock, LocalDateTimeMillisecondsFollowTheMicroseconds) {
    // Read the clock around the call until both readings share a second.
    for (int attempt = 0; attempt < 100; ++attempt) {
        struct timeval before, after;
        gettimeofday(&before, nullptr);
        DateTime now{};
        ASSERT_EQ(GetLocalDateTime(&now), S_OK);
        gettimeofday(&after, nullptr);
        // Across a second boundary the milliseconds could wrap, so this reading gives no bound and
        // is retried.
        if (before.tv_sec != after.tv_sec)
            continue;
        // The milliseconds must lie between the two readings': with .123456 before and .123789
        // after, only 123 passes.
        EXPECT_GE(now.wMilliseconds, before.tv_usec / 1000);
        EXPECT_LE(now.wMilliseconds, after.tv_usec / 1000);
        return;
    }
    FAIL() << "the clock never stayed within one second";
}

TEST(Clock, MonotonicMillisecondsWrapAt32Bits) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The full monotonic reading is truncated to 32 bits; the runtime's value must be within a
    // second of it, so it counts the same clock in milliseconds modulo 2^32.
    const uint64_t full = static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    const uint32_t reading = GetMonotonicMs();
    EXPECT_LT(MonotonicElapsedMs(static_cast<uint32_t>(full), reading), 1000u);

    // Elapsed is now minus since modulo 2^32, so 0xFFFFFF00 to 0x100 gives 0x200. A timeout passes
    // once elapsed reaches it, so a zero timeout passes at once; 0xFFFFFFFF means no limit.
    struct Case {
        uint32_t since, now, timeout;
        uint32_t elapsed;
        bool passed;
    } cases[] = {
        {1000, 1500, 500, 500, true},
        {1000, 1499, 500, 499, false},
        {0xFFFFFF00u, 0x00000100u, 0x200, 0x200, true}, // across the wrap
        {0xFFFFFF00u, 0x000000FFu, 0x200, 0x1FF, false},
        {0xFFFFFFFFu, 0, 1, 1, true},
        {5, 5, 0, 0, true},
        {0, 0xFFFFFFFEu, 0xFFFFFFFFu, 0xFFFFFFFEu, false}, // no limit never passes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MonotonicElapsedMs(c.since, c.now), c.elapsed) << c.since << " " << c.now;
        EXPECT_EQ(MonotonicTimeoutPassed(c.since, c.now, c.timeout), c.passed)
            << c.since << " " << c.now << " " << c.timeout;
    }
}

// A zero sleep must return, and a 30 ms sleep must last at least 30 ms by the monotonic clock.
TEST(Clock, SleepMs) {
    const uint32_t start = GetMonotonicMs();
    SleepMs(0);
    SleepMs(30);
    EXPECT_GE(MonotonicElapsedMs(start, GetMonotonicMs()), 30u);
}

// The boot record is read from a utmp file that the C library itself writes;
// each case runs in a child process because the value is cached per process.
void WriteUtmp(const std::string& path, const std::vector<std::pair<short, timeval>>& records) {
    // Creates or empties the file before utmpxname points the C library at it, so each case starts
    // with only the records given.
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(utmpxname(path.c_str()), 0);
    setutxent();
    int n = 0;
    for (const auto& r : records) {
        struct utmpx entry {};
        entry.ut_type = r.first;
        entry.ut_pid = 100 + n;
        entry.ut_id[0] = 't';
        entry.ut_id[1] = static_cast<char>('a' + n++);
        // Each record gets its own pid and an id 'ta', 'tb' and so on; the casts narrow the times
        // to 32-bit fields.
        entry.ut_tv.tv_sec = static_cast<int32_t>(r.second.tv_sec);
        entry.ut_tv.tv_usec = static_cast<int32_t>(r.second.tv_usec);
        ASSERT_NE(pututxline(&entry), nullptr);
    }
    endutxent();
}

// Forks and runs body in the child, which exits 1 if any expectation failed there; the parent gets
// that status, or 128 for a child killed by a signal, so failures cross the process boundary.
int RunChild(void (*body)(const std::string& dir), const std::string& dir) {
    pid_t pid = fork();
    if (pid == 0) {
        body(dir);
        // _exit leaves without running exit handlers or flushing buffers inherited from the
        // parent.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

TEST(BootTime, FirstBootRecordIsReadOnceAndCached) {
    vyntest::TempDir dir;
    EXPECT_EQ(RunChild(
                  [](const std::string& d) {
                      // Only the first BOOT_TIME record counts: 1700000000 s and 123456 µs give
                      // 1700000000123 ms with the microseconds truncated; the run-level record and
                      // the later boot record are ignored.
                      WriteUtmp(d + "/utmp", {{RUN_LVL, {1500000000, 0}},
                                              {BOOT_TIME, {1700000000, 123456}},
                                              {BOOT_TIME, {1600000000, 0}}});
                      uint64_t ms = 0;
                      EXPECT_EQ(GetBootTimeMs(&ms), S_OK);
                      EXPECT_EQ(ms, 1700000000123ULL);
                      // A different file later changes nothing: the first value is kept.
                      WriteUtmp(d + "/utmp2", {{BOOT_TIME, {1600000000, 0}}});
                      EXPECT_EQ(GetBootTimeMs(&ms), S_OK);
                      EXPECT_EQ(ms, 1700000000123ULL);
                      // A null output is refused even after the value is cached.
                      EXPECT_EQ(GetBootTimeMs(nullptr), E_INVALIDARG);
                  },
                  dir.path()),
              0);
    EXPECT_EQ(RunChild(
                  [](const std::string& d) {
                      // With no BOOT_TIME record the call reports E_NOTFOUND and leaves the output
                      // at its old value of 7.
                      WriteUtmp(d + "/empty", {{RUN_LVL, {1500000000, 0}}});
                      uint64_t ms = 7;
                      EXPECT_EQ(GetBootTimeMs(&ms), E_NOTFOUND);
                      EXPECT_EQ(ms, 7u);
                  },
                  dir.path()),
              0);
}

// ---- Names ----

class LocaleTest : public ::testing::Test {
protected:
    // A UTF-8 locale lets the narrow and wide conversions carry non-ASCII names, paths and values;
    // TearDown returns to the C locale.
    void SetUp() override { setlocale(LC_ALL, "C.UTF-8"); }
    void TearDown() override { setlocale(LC_ALL, "C"); }
};

TEST_F(LocaleTest, UserNameMatchesId) {
    // id -un prints the effective user's name, the reference for every name call below.
    vyntest::ProcessResult r = vyntest::RunProgram({"id", "-un"});
    ASSERT_EQ(r.exitCode, 0);
    CountedString name = nullptr;
    ASSERT_EQ(QueryUserName(&name), S_OK);
    EXPECT_EQ(Utf8(name), Trim(r.output));
    CountedStringFree(name);

    WCHAR* wide = nullptr;
    CountedString counted = nullptr;
    // Either output may be requested on its own; with both null the call still succeeds.
    ASSERT_EQ(GetEffectiveUserNameStr(nullptr, &wide, &counted), S_OK);
    EXPECT_EQ(Utf8(wide), Trim(r.output));
    EXPECT_EQ(Utf8(counted), Trim(r.output));
    free(wide);
    CountedStringFree(counted);
    ASSERT_EQ(GetEffectiveUserNameStr(nullptr, nullptr, nullptr), S_OK);
    ASSERT_EQ(GetEffectiveUserName(&name), S_OK);
    EXPECT_EQ(Utf8(name), Trim(r.output));
    CountedStringFree(name);
}

TEST_F(LocaleTest, UserWithoutPasswordEntryIsNotFound) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to take a user id without a password entry";
    pid_t pid = fork();
    if (pid == 0) {
        // Searches upward from 54321 for a user id without a password entry.
        uid_t unknown = 54321;
        while (getpwuid(unknown))
            ++unknown;
        // Only the effective id changes; exit code 2 marks a failed switch, which the parent's
        // check treats as a failure.
        if (seteuid(unknown) != 0)
            _exit(2);
        CountedString name = nullptr;
        const HRESULT hr = QueryUserName(&name);
        // The name must be unknown and the output must stay null.
        _exit(hr == E_NOTFOUND && name == nullptr ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LocaleTest, HostNameMatchesHostname) {
    vyntest::ProcessResult r = vyntest::RunProgram({"hostname"});
    ASSERT_EQ(r.exitCode, 0);
    WCHAR* name = nullptr;
    ASSERT_EQ(QueryHostName(&name), S_OK);
    EXPECT_EQ(Utf8(name), Trim(r.output));
    free(name);
    ASSERT_EQ(GetHostName(&name), S_OK);
    EXPECT_EQ(Utf8(name), Trim(r.output));
    free(name);
}

TEST(Processes, OwnerName) {
    // A pid that does not exist gives null.
    EXPECT_EQ(GetProcessOwnerName(999999999), nullptr);
    struct stat info;
    // When /proc reports pid 1 as owned by uid 0, its owner name must also be null.
    if (stat("/proc/1", &info) == 0 && info.st_uid == 0) {
        EXPECT_EQ(GetProcessOwnerName(1), nullptr); // the super-user gives no name
    }
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process owned by nobody";
    // The child writes one byte after dropping to nobody, so the parent's blocking read ensures
    // the owner is queried only after the switch.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // The group is set first, because after setuid the child could no longer change it; exit
        // code 2 marks a failed switch.
        struct passwd* nobody = getpwnam("nobody");
        if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)
            _exit(2);
        (void)!write(ready[1], "x", 1);
        // pause keeps the child alive until the SIGKILL below.
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    CountedString owner = GetProcessOwnerName(pid);
    EXPECT_EQ(Narrow(owner), "nobody");
    CountedStringFree(owner);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(LocaleTest, ExecutablePaths) {
    char resolved[PATH_MAX];
    // The expected path has every symlink resolved, since the process path must match it.
    ASSERT_NE(realpath("/usr/bin/sleep", resolved), nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The link names the new program once exec has happened.
    WCHAR* path = nullptr;
    // Polls every 10 ms for about 5 s, because right after fork the child still runs this test
    // binary until execl replaces it.
    for (int i = 0; i < 500; ++i) {
        free(path);
        path = nullptr;
        if (SUCCEEDED(GetProcessExePath(pid, &path)) && Utf8(path) == resolved)
            break;
        SleepMs(10);
    }
    EXPECT_EQ(Utf8(path), resolved);
    free(path);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    // The current executable's wide path must match the link read directly, and pid 0 is accepted.
    char* self = nullptr;
    ASSERT_EQ(ReadSelfExeLink(&self), S_OK);
    WCHAR* current = nullptr;
    ASSERT_EQ(GetCurrentExePath(nullptr, &current), S_OK);
    EXPECT_EQ(Utf8(current), self);
    EXPECT_NE(strstr(self, "runtime_system_test"), nullptr) << self;
    free(current);
    free(self);
    EXPECT_EQ(GetProcessExePath(0, &current), S_OK);
    free(current);

    current = nullptr;
    int reserved = 0;
    // A non-null reserved argument gives E_NOTIMPL, and a pid that does not exist fails; both
    // leave the output null.
    EXPECT_EQ(GetCurrentExePath(&reserved, &current), E_NOTIMPL);
    EXPECT_EQ(current, nullptr);
    EXPECT_TRUE(FAILED(GetProcessExePath(999999999, &current)));
    EXPECT_EQ(current, nullptr);
}

// The current directory by its real path: a short one with non-ASCII
// characters and deep ones, past 260 characters up to near the system's limit.
TEST_F(LocaleTest, CurrentDirectory) {
    vyntest::TempDir dir;
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    char base[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), base), nullptr);
    // Length 0 keeps only the short directory; the others add components until the path reaches
    // exactly that many bytes.
    for (const size_t length :
         {size_t(0), size_t(259), size_t(260), size_t(1000), size_t(PATH_MAX - 1)}) {
        SCOPED_TRACE(length);
        // The directory name holds the UTF-8 bytes of "déjà" followed by the target length.
        std::string sub = std::string(base) + "/d\xC3\xA9j\xC3\xA0" + std::to_string(length);
        ASSERT_TRUE(mkdir(sub.c_str(), 0700) == 0 || errno == EEXIST);
        while (sub.size() < length) {
            // Each component is at most 200 'f' characters after a slash. From 60 bytes toward
            // 260, 199 characters are appended, giving exactly 260.
            sub += "/" + std::string(std::min<size_t>(200, length - sub.size() - 1), 'f');
            ASSERT_EQ(mkdir(sub.c_str(), 0700), 0) << sub.size();
        }
        // Both queries run inside the directory, and the old directory is restored before any
        // expectation can stop the test.
        ASSERT_EQ(chdir(sub.c_str()), 0);
        char* narrow = nullptr;
        WCHAR* wide = nullptr;
        EXPECT_EQ(GetCurrentDirLocale(&narrow), S_OK);
        EXPECT_EQ(GetCurrentDir(&wide), S_OK);
        ASSERT_EQ(chdir(saved), 0);
        EXPECT_EQ(narrow ? std::string(narrow) : std::string("(none)"), sub);
        EXPECT_EQ(Utf8(wide), sub);
        free(narrow);
        free(wide);
    }
}

TEST(Processes, SessionIdMatchesPs) {
    vyntest::ProcessResult r =
        vyntest::RunProgram({"ps", "-o", "sess=", "-p", std::to_string(getpid())});
    // Exit code 127 is taken to mean ps could not be run.
    if (r.exitCode == 127)
        GTEST_SKIP() << "ps is missing";
    ASSERT_EQ(r.exitCode, 0);
    // ps pads the session column with leading spaces, which are skipped before comparing.
    EXPECT_EQ(std::to_string(GetSessionId()),
              Trim(r.output.substr(r.output.find_first_not_of(' '))));
}

TEST(Processes, DeviceNodesAgreeWithPython) {
    if (!HavePython())
        GTEST_SKIP() << vyntest::kPython << " is missing";
    // Each name is tried as /dev/<name>0, so the empty name tests /dev/0 and the last one should
    // not exist.
    const std::vector<std::string> names = {"", "null", "loop", "tty", "zero", "no-such-device"};
    std::string input;
    for (const std::string& n : names)
        input += n + "\n";
    // Python opens each node read-write and non-blocking, then prints 1 on success or 0 on
    // OSError, giving the expected answer per name.
    vyntest::ProcessResult r = vyntest::RunProgram(
        {vyntest::kPython, "-c",
         "import os, sys\n"
         "for line in sys.stdin:\n"
         "    try:\n"
         "        os.close(os.open('/dev/%s0' % line.rstrip('\\n'), os.O_RDWR | os.O_NONBLOCK))\n"
         "        print(1)\n"
         "    except OSError:\n"
         "        print(0)\n"},
        input);
    ASSERT_EQ(r.exitCode, 0);
    std::istringstream answers(r.output);
    for (const std::string& n : names) {
        int expected = -1;
        answers >> expected;
        EXPECT_EQ(IsDeviceNodeOpenable(n.c_str()), expected) << "/dev/" << n << "0";
    }
    // A 300-character name must report 0.
    EXPECT_EQ(IsDeviceNodeOpenable(std::string(300, 'x').c_str()), 0);
    // The lookup query and the impersonation pair must give these fixed results.
    EXPECT_EQ(IsDirectoryLookupDisabled(), 0);
    EXPECT_EQ(ImpersonateToken(nullptr), S_OK);
    EXPECT_EQ(RevertImpersonation(), S_OK);
}

// ---- Environment and mutexes ----

TEST_F(LocaleTest, EnvironmentVariables) {
    // In UTF-8, é is C3 A9 and € is E2 82 AC, the bytes the process environment must hold.
    const WCHAR* value = L"caf\u00e9 \u20ac";
    ASSERT_EQ(SetEnvVar(L"VYN_SYSTEM_TEST_VAR", value), S_OK);
    EXPECT_STREQ(getenv("VYN_SYSTEM_TEST_VAR"), "caf\xC3\xA9 \xE2\x82\xAC");
    WCHAR* back = nullptr;
    ASSERT_EQ(GetEnvVarWide("VYN_SYSTEM_TEST_VAR", &back), S_OK);
    EXPECT_STREQ(back, value);
    free(back);
    // An empty value is stored and read back as an empty string, not as not-found.
    ASSERT_EQ(SetEnvVar(L"VYN_SYSTEM_TEST_VAR", L""), S_OK);
    ASSERT_EQ(GetEnvVarWide("VYN_SYSTEM_TEST_VAR", &back), S_OK);
    EXPECT_STREQ(back, L"");
    free(back);
    unsetenv("VYN_SYSTEM_TEST_VAR");
    back = nullptr;
    // Once unset, the lookup reports E_ENVVAR_NOT_FOUND and leaves the output null.
    EXPECT_EQ(GetEnvVarWide("VYN_SYSTEM_TEST_VAR", &back), E_ENVVAR_NOT_FOUND);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(SetEnvVar(L"A=B", L"x"), E_FAIL); // setenv refuses '=' in a name
}

// The same thread locks twice, which only a recursive mutex allows without blocking.
TEST(Mutexes, RecursiveLockAndForeignUnlock) {
    pthread_mutex_t mutex;
    ASSERT_EQ(MutexInitRecursive(&mutex), S_OK);
    EXPECT_EQ(MutexLock(&mutex), S_OK);
    EXPECT_EQ(MutexLock(&mutex), S_OK);
    HRESULT foreign = S_OK;
    // Unlocking from a thread that does not own the mutex must fail, with the same code
    // HResultFromErrno gives for EPERM.
    std::thread other([&] { foreign = MutexUnlock(&mutex); });
    other.join();
    EXPECT_EQ(foreign, static_cast<HRESULT>(0x80610001u));
    EXPECT_EQ(foreign, HResultFromErrno(EPERM));
    // Two unlocks balance the two locks, so destroy is called on an unlocked mutex.
    EXPECT_EQ(MutexUnlock(&mutex), S_OK);
    EXPECT_EQ(MutexUnlock(&mutex), S_OK);
    EXPECT_EQ(MutexDestroy(&mutex), S_OK);
}

} // namespace
