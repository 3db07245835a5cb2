// The one lock around FFTW's planner. FFTW's planner (making and destroying plans) is not
// re-entrant, while executing plans is: every path of the physical model that plans (the Abbe
// image, images by kernels, kernel fields) holds this lock, so two threads imaging at once by
// different methods never plan concurrently.
#pragma once

#include <fftw3.h>

namespace aerial::fft {

// Held for the life of the object; make and destroy FFTW plans only while one exists.
class PlannerLock {
  public:
    PlannerLock();
    ~PlannerLock();
    PlannerLock(const PlannerLock&) = delete;
    PlannerLock& operator=(const PlannerLock&) = delete;
};

// An FFTW plan owned: destroyed under the planner's lock (made under one by its owner).
struct OwnedPlan {
    fftw_plan plan = nullptr;
    OwnedPlan() = default;
    explicit OwnedPlan(fftw_plan p) : plan(p) {}
    OwnedPlan(const OwnedPlan&) = delete;
    OwnedPlan& operator=(const OwnedPlan&) = delete;
    ~OwnedPlan() {
        if (plan != nullptr) {
            const PlannerLock lock;
            fftw_destroy_plan(plan);
        }
    }
};

// How often two threads were inside the planner at once: 0 while every path takes PlannerLock.
// With AERIAL_TEST_PLANNER_HOLD_MS set (tests only), each holder keeps the planner that many
// milliseconds, so that a path planning outside the lock would be caught overlapping.
unsigned long plannerOverlaps();

}  // namespace aerial::fft
