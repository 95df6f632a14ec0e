// The fatal-signal handler, exercised in forked children.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "runtime_test_util.h"
#include "src/crash/crash_handler.h"
#include "src/usage_events.h"

namespace crash = hostweave::crash;
namespace cd = hostweave::crash::detail;

namespace {

// Stands for an address inside the test executable. noinline gives it a body of its own to point
// at, and the empty asm statement keeps the compiler from treating it as a function without
// effect.
__attribute__((noinline)) void our_code_marker() { asm volatile(""); }

// Address 16 lies in the first page, which Linux normally leaves unmapped, so a write there raises
// SIGSEGV. volatile hides the constant from the compiler, which could otherwise reshape a store it
// can see is invalid.
volatile uintptr_t g_bad_address = 16;

// The faulting store has to stay in this function, in the test's own image, because the handler
// decides by code address whether an event is written.
__attribute__((noinline)) void fault_in_our_code() {
    *reinterpret_cast<volatile int*>(g_bad_address) = 1;
}

// Both pointers are set in the forked child by call_handler_as_fault and compared by
// previous_siginfo_handler. The parent's copies stay null, so no test sees values left by another.
siginfo_t* g_expected_info = nullptr;
void* g_expected_context = nullptr;

// Runs in a child, where a failed expectation would not reach the parent, so the verdict travels
// as the exit status: 42 when signal, info and context are the very ones passed in, 43 otherwise.
// _exit may be called from a signal handler.
void previous_siginfo_handler(int sig, siginfo_t* info, void* context) {
    _exit(sig == SIGSEGV && info == g_expected_info && context == g_expected_context ? 42 : 43);
}

// Calls the handler as the kernel would for a fault at our_code_marker.
void call_handler_as_fault(int sig) {
    static ucontext_t uc;
    static siginfo_t si;
    std::memset(&uc, 0, sizeof uc);
    std::memset(&si, 0, sizeof si);
    si.si_signo = sig;
    // Only the instruction pointer is filled in; it makes the fault appear to come from our image.
    // The register name ties this test to x86-64 Linux.
    uc.uc_mcontext.gregs[REG_RIP] = reinterpret_cast<greg_t>(&our_code_marker);
    // Has to happen before the handler is called, since an earlier handler that it chains to may
    // end the process and never return here.
    g_expected_info = &si;
    g_expected_context = &uc;
    cd::crash_signal_handler(sig, &si, &uc);
}

// Gives each test a data directory of its own. Children inherit XDG_DATA_HOME through fork and
// write their events below it; the parent reads the queue only after in_child has returned, when
// the child has ended.
struct Crash : ::testing::Test {
    std::string root, queue;
    void SetUp() override {
        root = kx2test::make_temp_dir("crash");
        ::setenv("XDG_DATA_HOME", root.c_str(), 1);
        queue = root + "/Orwick/Hostweave/posthog_queue";
    }
    void TearDown() override {
        ::unsetenv("XDG_DATA_HOME");
        kx2test::remove_tree(root);
    }
    // Runs body in a child; returns its wait status.
    int in_child(const std::function<void()>& body) {
        // Flushes stdio before the fork; otherwise the child would own a copy of any pending
        // output and could print it a second time.
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            body();
            // Reached only if body returns. _exit skips the exit handlers and the rest of the test
            // run in the child, and status 0 makes the WIFSIGNALED checks fail when an expected
            // signal did not come.
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    std::vector<std::string> events() { return kx2test::list_dir(queue, ".json"); }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no file
    // the result is an empty string, which callers may test before looking further.
    std::string only_event() {
        auto files = events();
        EXPECT_EQ(files.size(), 1u);
        return files.empty() ? std::string() : kx2test::read_file(queue + "/" + files[0]);
    }
    bool valid_json(const std::string& file) {
        const std::string cmd = "/usr/bin/python3 -c \"import json,sys; json.load(open(sys.argv[1]))\" '" +
                                queue + "/" + file + "'";
        // Python exits with a nonzero status when the text does not parse, so zero means the whole
        // file is one valid JSON document.
        return ::system(cmd.c_str()) == 0;
    }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Moves on by one character, not by the length of the match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

}  // namespace

TEST_F(Crash, SegfaultInOurCodeWritesOneEventAndDiesOfTheSignal) {
    const int status = in_child([] {
        crash::init({"Kadrix 2", "2.0.0", "ofx"});
        crash::set_tag("gpu", "none");
        // The quotes in the message check that text recorded before the crash is escaped when the
        // event is written.
        crash::add_breadcrumb("analyze", "start \"clip\"");
        crash::add_breadcrumb("render", "frame 3");
        fault_in_our_code();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    const std::string body = only_event();
    ASSERT_FALSE(body.empty());
    EXPECT_TRUE(valid_json(events()[0])) << body;
    // rfind with position 0 can match only at the very start, so this is a prefix test.
    EXPECT_EQ(body.rfind("{\"api_key\":\"\",\"event\":\"$exception\",\"distinct_id\":\"anon-", 0), 0u);
    EXPECT_NE(body.find("\"os\":\"linux\""), std::string::npos);
    // The tag has to stand directly before the exception fields. The text stops after "0x" because
    // the address is not fixed.
    EXPECT_NE(body.find("\"gpu\":\"none\",\"$exception_type\":\"SIGSEGV\",\"$exception_message\":\"SIGSEGV at 0x"),
              std::string::npos) << body;
    EXPECT_NE(body.find("\"$exception_list\":[{\"type\":\"SIGSEGV\",\"value\":\"SIGSEGV\",\"stacktrace\":{\"type\":\"raw\",\"frames\":[{\"platform\":\"native\""),
              std::string::npos);
    char self[4096] = {0};
    // readlink does not terminate its result; reading one byte less than the zeroed buffer holds
    // keeps a zero at the end.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string exe_name = std::strrchr(self, '/') + 1;
    EXPECT_NE(body.find("\"module\":\"" + exe_name + "\""), std::string::npos);
    EXPECT_NE(body.find("\"in_app\":true"), std::string::npos);
    EXPECT_NE(body.find("\"in_app\":false"), std::string::npos);  // libc frames of the start-up
    EXPECT_NE(body.find("\"breadcrumbs\":[{\"ts\":"), std::string::npos);
    // The match runs on into the start of a second entry, so it also shows that "analyze" comes
    // before the later "render" crumb.
    EXPECT_NE(body.find("\"category\":\"analyze\",\"message\":\"start \\\"clip\\\"\"},{\"ts\":"),
              std::string::npos);
    // Closes the last breadcrumb, the breadcrumb array, the properties and the event, in that
    // order. A text cut short would not end this way.
    EXPECT_EQ(body.substr(body.size() - 4), "}]}}");
}

TEST_F(Crash, EachSignalCarriesItsOwnName) {
    const int sigs[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
    for (int sig : sigs) {
        const int status = in_child([sig] {
            crash::init({"P", "1", "h"});
            // The handler is called directly because a raised signal would carry an instruction
            // pointer inside libc, and such faults write no event. The child must still die of the
            // signal passed in.
            call_handler_as_fault(sig);
        });
        ASSERT_TRUE(WIFSIGNALED(status)) << sig;
        EXPECT_EQ(WTERMSIG(status), sig);
        const std::string body = only_event();
        const std::string name = cd::signal_name(sig);
        EXPECT_NE(body.find("\"$exception_type\":\"" + name + "\""), std::string::npos) << name;
        EXPECT_NE(body.find("\"$exception_message\":\"" + name + " at 0x"), std::string::npos);
        EXPECT_NE(body.find("{\"type\":\"" + name + "\",\"value\":\"" + name + "\""), std::string::npos);
        // No breadcrumb was added, so the array has to be present and empty.
        EXPECT_NE(body.find("\"breadcrumbs\":[]}}"), std::string::npos);
        // Clears the queue for the next signal; without this, only_event would find two files in
        // the second round.
        for (const auto& f : events()) ::unlink((queue + "/" + f).c_str());
    }
}

TEST_F(Crash, FaultsOutsideOurImageArePassedOnWithoutAnEvent) {
    int status = in_child([] {
        crash::init({"P", "1", "h"});
        // Looking memcpy up at run time, together with the volatile length, keeps the compiler
        // from expanding the copy inline. The faulting instruction therefore lies in libc and not
        // in this executable.
        auto copy = reinterpret_cast<void* (*)(void*, const void*, size_t)>(dlsym(RTLD_DEFAULT, "memcpy"));
        static char src[64];
        volatile size_t n = sizeof src;
        copy(reinterpret_cast<void*>(g_bad_address), src, n);
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    status = in_child([] {
        crash::init({"P", "1", "h"});
        // abort raises SIGABRT from within libc, so this is also a fault outside our image. Both
        // children die of their own signal and leave no event.
        abort();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGABRT);
    EXPECT_TRUE(events().empty());
}

TEST_F(Crash, PreviousSiginfoHandlerGetsTheSameArguments) {
    const int status = in_child([] {
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_sigaction = &previous_siginfo_handler;
        sa.sa_flags = SA_SIGINFO;
        // Must come before init, which replaces the action and has to remember this one in order
        // to pass the signal on.
        sigaction(SIGSEGV, &sa, nullptr);
        crash::init({"P", "1", "h"});
        call_handler_as_fault(SIGSEGV);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    // Exit status 42 shows that the earlier handler ended the process, so the event must have been
    // written before the signal was passed on.
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Crash, AfterTheLastStopOnlyThePreviousActionsRun) {
    const int status = in_child([] {
        crash::init({"P", "1", "h"});
        crash::init({"P", "1", "h"});
        // Two starts need two stops. After the second one the default action is back, so the fault
        // kills the child without an event.
        crash::shutdown();
        crash::shutdown();
        fault_in_our_code();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    EXPECT_TRUE(events().empty());
}

TEST_F(Crash, HundredBreadcrumbsOldestFirst) {
    const int status = in_child([] {
        crash::init({"P", "1", "h"});
        // Adds "0" to "100", one more than is kept, so "0" drops out and "1" to "100" remain.
        for (int i = 0; i < 101; ++i) crash::add_breadcrumb("c", std::to_string(i).c_str());
        fault_in_our_code();
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string body = only_event();
    EXPECT_EQ(count(body, "\"category\":\"c\""), 100u);
    EXPECT_NE(body.find("\"breadcrumbs\":[{\"ts\":"), std::string::npos);
    // The closing quote is part of the search text, so "1" cannot match "10" or "100".
    const size_t first = body.find("\"message\":\"1\"}");
    const size_t last = body.find("\"message\":\"100\"}");
    EXPECT_NE(first, std::string::npos);
    EXPECT_NE(last, std::string::npos);
    EXPECT_LT(first, last);
    EXPECT_EQ(body.find("\"message\":\"0\"}"), std::string::npos);
}

// lookup_module fills its result only for addresses in our own image. For a libc address it
// returns false and leaves the caller's value as it was, which the preset name "untouched" makes
// visible.
TEST(CrashModules, OnlyOurOwnImageCounts) {
    crash::ModuleInfo info;
    info.name = "untouched";
    ASSERT_TRUE(cd::lookup_module(reinterpret_cast<uint64_t>(&our_code_marker), info));
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(info.name, std::string(std::strrchr(self, '/') + 1));
    EXPECT_NE(info.base, 0u);
    crash::ModuleInfo other;
    other.name = "untouched";
    EXPECT_FALSE(cd::lookup_module(reinterpret_cast<uint64_t>(dlsym(RTLD_DEFAULT, "memcpy")), other));
    EXPECT_EQ(other.name, "untouched");
}
