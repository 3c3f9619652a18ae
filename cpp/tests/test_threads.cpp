#include <gtest/gtest.h>

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "varnex/threads.hpp"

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
}

}  // namespace
