#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "varnex/foundation/parallel.hpp"

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        const char* v = getenv(name);
        had_ = v != nullptr;
        if (had_) old_ = v;
    }
    ~EnvGuard() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST(ThreadBudget, AffinityEnvironmentAndRequest) {
    EnvGuard own("VARNEX_NUM_THREADS"), omp("OMP_NUM_THREADS");
    unsetenv("VARNEX_NUM_THREADS");
    unsetenv("OMP_NUM_THREADS");
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    const auto cpus = static_cast<unsigned>(CPU_COUNT(&set));
    EXPECT_EQ(varnex::thread_budget(), cpus);
    EXPECT_EQ(varnex::thread_budget(1), 1u);
    EXPECT_EQ(varnex::thread_budget(cpus + 5), cpus);
    EXPECT_EQ(varnex::thread_budget(0, 1), 1u);
    setenv("OMP_NUM_THREADS", "1", 1);
    EXPECT_EQ(varnex::thread_budget(4), 1u);
    setenv("VARNEX_NUM_THREADS", "2", 1);  // the library's own variable comes first
    EXPECT_EQ(varnex::thread_budget(), std::min(2u, cpus));
    for (const char* ignored : {"0", "-3", "two", ""}) {
        setenv("VARNEX_NUM_THREADS", ignored, 1);
        unsetenv("OMP_NUM_THREADS");
        EXPECT_EQ(varnex::thread_budget(), cpus) << ignored;
    }
    // The mask is read at each call: a thread pinned to one CPU gets a budget of one.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const unsigned pinned = varnex::thread_budget();
    ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(varnex::thread_budget(), cpus);
}

// Every item runs once, on a worker in [0, threads); worker 0 is the calling thread; a loop started
// inside a body runs on that body's thread as worker 0; the first exception reaches the caller.
TEST(ThreadPool, ItemsWorkersNestingAndErrors) {
    const auto caller = std::this_thread::get_id();
    for (const unsigned threads : {1u, 3u, 8u}) {
        std::vector<std::atomic<int>> runs(500);
        std::atomic<bool> bad_worker{false}, worker0_elsewhere{false}, nested_elsewhere{false};
        varnex::parallel_for(runs.size(), threads, [&](unsigned worker, std::size_t i) {
            ++runs[i];
            if (worker >= threads) bad_worker = true;
            if (worker == 0 && std::this_thread::get_id() != caller) worker0_elsewhere = true;
            const auto here = std::this_thread::get_id();
            if (threads == 1) return;  // a loop on one thread is no pool: loops inside it may start threads
            varnex::parallel_for(4, 4, [&](unsigned inner, std::size_t) {
                if (inner != 0 || std::this_thread::get_id() != here) nested_elsewhere = true;
            });
            varnex::parallel_for(4, [&](std::size_t) {
                if (std::this_thread::get_id() != here) nested_elsewhere = true;
            });
        });
        for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].load(), 1) << threads << " threads, item " << i;
        EXPECT_FALSE(bad_worker) << threads;
        EXPECT_FALSE(worker0_elsewhere) << threads;
        EXPECT_FALSE(nested_elsewhere) << threads;
        try {
            varnex::parallel_for(100, threads, [](unsigned, std::size_t i) {
                if (i == 37) throw std::out_of_range("item 37");
            });
            ADD_FAILURE() << "no exception with " << threads << " threads";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "item 37");
        }
    }
    // The index form runs on thread_count() threads: on one, in order on the calling thread.
    const std::size_t before = varnex::thread_count();
    varnex::set_thread_count(1);
    std::vector<std::size_t> order;
    varnex::parallel_for(5, [&](std::size_t i) {
        if (std::this_thread::get_id() == caller) order.push_back(i);
    });
    varnex::set_thread_count(before);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

}  // namespace
