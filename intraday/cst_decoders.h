#pragma once
// The three intraday series decoders, each a process-wide single instance built on first use:
// stocks (server type 8, packages of kind 1 and of kind 4 with an after-hours section), futures
// (type 9) and funds (type 21). Decode turns one data package into one message per code block
// {2546, 2, 0, 10001, serial id, data}; a block without rows gives {2546, 0, 10000009, ...}; a bad
// package gives one {2546, 0, code, ...} after the messages of the blocks before it.
#include "intraday/cst_base.h"

namespace tavrin {

class ccstcustomstock : public ccstbase {
public:
    ccstcustomstock();
    void Decode(CstPackage& package) override;
};

class ccstfinancialfutures : public ccstbase {
public:
    ccstfinancialfutures();
    void Decode(CstPackage& package) override;
};

class ccstfundstock : public ccstbase {
public:
    ccstfundstock();
    void Decode(CstPackage& package) override;
};

ccstcustomstock& GetCstCustomStock();
ccstfinancialfutures& GetCstFinancialFutures();
ccstfundstock& GetCstFundStock();
// The fund decoder when it has been built (the first cst for funds builds it), else null.
ccstfundstock* FundStockIfBuilt();

}  // namespace tavrin
