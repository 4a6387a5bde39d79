// Console output as usual, plus each benchmark's rate kept so that a program can print its
// figures as ratios against a reference measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // counter: "items_per_second", "bytes_per_second" or any user counter.
    explicit RatioReporter(std::string counter) : counter_(std::move(counter)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            auto it = r.counters.find(counter_);
            if (it == r.counters.end() || r.error_occurred) continue;
            // With repetitions the median comes after the single runs and is the one kept.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            rate[r.run_name.str()] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // Prints "what: ours X unit against ref Y unit, ratio R"; nothing when either is missing.
    void print(const std::string& ours, const std::string& ref, const char* what, double scale, const char* unit) const {
        auto a = rate.find(ours), b = rate.find(ref);
        if (a == rate.end() || b == rate.end() || b->second <= 0) return;
        std::printf("%s: %.2f %s against %.2f %s, ratio %.2f\n", what, a->second / scale, unit, b->second / scale, unit,
                    a->second / b->second);
    }

    std::map<std::string, double> rate;

private:
    std::string counter_;
};
