/*
 * Limits sector requests with one process-wide token bucket: checks take tokens and the process
 * timer's ticks put them back. The first check loads the bucket, registers it and starts the
 * timer; stop undoes this. The bucket's lock guards its values, and the atomic flag decides who
 * does the setup.
 */
#include "core/frequence_ctrl.h"

#include "interface/TavrinAPI.h"

namespace tavrin {

CFrequenceCtrl SectorBucket(kSectorBucketAtLoad);
std::atomic<int> SectorBucketRegistered{0};

int CFrequenceCtrl::OnTimer() {
    CriticalSectionGuard guard(lock_);
    if (values_.tokens != values_.capacity) {
        // Jumping to capacity avoids overshooting: with the values in use, 236 becomes 240 by
        // adding 4, while 237 is set to 240 instead of 241.
        values_.tokens = values_.tokens > values_.fullThreshold ? values_.capacity
                                                                : values_.tokens + values_.refillStep;
    }
    return 1;
}

void CFrequenceCtrl::Load(const BucketValues& values) {
    CriticalSectionGuard guard(lock_);
    values_ = values;
}

bool CFrequenceCtrl::Take() {
    CriticalSectionGuard guard(lock_);
    // The count is unsigned, so subtracting without this test would wrap to a huge number.
    if (values_.tokens < values_.takeCost) return false;
    values_.tokens -= values_.takeCost;
    return true;
}

BucketValues CFrequenceCtrl::Values() {
    CriticalSectionGuard guard(lock_);
    return values_;
}

void SectorTokenInit() { SectorBucket.Load(kSectorBucketInUse); }

bool SectorTokenTake() { return SectorBucket.Take(); }

int SectorRateCheck() {
    // One exchange: only the caller that turns the flag from 0 to 1 sets the bucket up.
    if (SectorBucketRegistered.exchange(1) == 0) {
        SectorTokenInit();
        CZrTimer& timer = GetZrTimer();
        timer.Register(&SectorBucket);
        if (timer.Start() == 0) {
            // No ticker refills the bucket: the next check sets it up again.
            timer.Unregister(&SectorBucket);
            SectorBucketRegistered.store(0);
        }
    }
    return SectorTokenTake() ? TK_SUCCESS : TK_ERR_REQUEST_FREQUENCY;
}

void SectorRateStop() {
    CZrTimer& timer = GetZrTimer();
    timer.Unregister(&SectorBucket);
    timer.Remove();
    SectorBucketRegistered.store(0);
}

}  // namespace tavrin
