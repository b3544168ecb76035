#pragma once
// Token-bucket rate limiters refilled by the process timer, and the one that limits the
// user-block form of the sector call.
#include <atomic>
#include <cstdint>

#include "core/process_timer.h"
#include "platform/critical_section.h"

namespace tavrin {

struct BucketValues {
    uint32_t refillStep;     // tokens added by one tick
    uint32_t capacity;       // the most tokens the bucket holds
    uint32_t takeCost;       // tokens removed by one successful take
    uint32_t fullThreshold;  // above this many tokens a tick fills the bucket to capacity
    uint32_t tokens;         // tokens available now
};

class CFrequenceCtrl : public ITimer {
public:
    explicit CFrequenceCtrl(const BucketValues& values) : values_(values) {}

    // One refill; runs on the process timer's ticker thread. Always 1.
    int OnTimer() override;
    // Replaces all five values at once.
    void Load(const BucketValues& values);
    // Takes one take cost of tokens when that many are left; false (and no change) otherwise.
    bool Take();

    BucketValues Values();

private:
    CriticalSection lock_;
    BucketValues values_;
};

// The sector bucket's values at load, and after its first use (a burst of 240, then 4 a tick).
constexpr BucketValues kSectorBucketAtLoad{1, 60, 1, 59, 60};
constexpr BucketValues kSectorBucketInUse{4, 240, 1, 236, 240};

extern CFrequenceCtrl SectorBucket;
// 1 while SectorBucket is registered with the process timer; stop clears it.
extern std::atomic<int> SectorBucketRegistered;

void SectorTokenInit();
bool SectorTokenTake();

// Before each user-block sector request: on the first use since load or stop, fills the bucket,
// registers it and starts the process timer; then takes a token. 0, or TK_ERR_REQUEST_FREQUENCY
// when none is left.
int SectorRateCheck();

// The sector part of stop: unregisters the bucket, removes the process timer and clears
// SectorBucketRegistered, so that the next user-block call starts again from a full bucket.
void SectorRateStop();

}  // namespace tavrin
