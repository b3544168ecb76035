#include "quotes/quote_lifecycle.h"

#include "interface/TavrinAPI.h"

namespace tavrin {

QuoteLifecycle::QuoteLifecycle(QuoteRegistry& registry, CLinkThread& link,
                               std::vector<CBaseThread*> companions)
    : registry_(registry),
      lifecycle_([&registry] { return registry.Empty(); }, link, std::move(companions)) {}

int QuoteLifecycle::Call::Admit(QuoteSubscription& record, const std::function<void()>& admitted) {
    const int code = SubscriptionLifecycle::Call::Admit([&](uint64_t linkRun) {
        record.linkRun = linkRun;
        registry_.Insert(&record);
        if (admitted) admitted();
        return true;
    });
    // Never registered, so its decode thread has had nothing to deliver: joining it waits for no
    // callback, also from inside one.
    if (code != TK_SUCCESS) record.StopDecoding();
    return code;
}

QuoteRecords QuoteLifecycle::Cancel(int32_t serialId) {
    QuoteRecords removed;
    lifecycle_.Remove([&] {
        if (serialId != 0) {
            registry_.Remove(serialId, removed);
        } else {
            removed = registry_.RemoveAll();
        }
        return !removed.empty() || serialId == 0;
    });
    return removed;
}

QuoteRecords QuoteLifecycle::CancelIf(const std::function<bool(QuoteSubscription&)>& pick) {
    QuoteRecords removed;
    lifecycle_.Remove([&] {
        removed = registry_.RemoveIf(pick);
        return !removed.empty();
    });
    return removed;
}

QuoteRecords QuoteLifecycle::EndRun(uint64_t linkRun, bool& familyEnded) {
    QuoteRecords removed;
    familyEnded = lifecycle_.Remove([&] {
        removed =
            registry_.RemoveIf([linkRun](QuoteSubscription& record) { return record.linkRun <= linkRun; });
        return true;  // also with nothing taken out: the run's companions end unless later work needs them
    });
    return removed;
}

QuoteRecords QuoteLifecycle::Close() {
    QuoteRecords removed;
    lifecycle_.Close([&] { removed = registry_.RemoveAll(); });
    return removed;
}

}  // namespace tavrin
