#pragma once
// Where the setup program learns of the machine's R installations: the registry key
// "SOFTWARE\R-core\R" with one subkey per R version, each holding "InstallPath". Windows has that
// key; LinuxRRegistry builds the same key from the R homes it finds, so the scan above it is the
// one the Windows build runs.
#include <string>
#include <utility>
#include <vector>

namespace tavrin::setup {

class IFileSys;
struct InstallRecord;

constexpr char kRRegistryKey[] = "SOFTWARE\\R-core\\R";
constexpr char kInstallPathValue[] = "InstallPath";

class IRegistry {
public:
    enum class EnumResult { Found, NoMoreItems, Failed };
    virtual ~IRegistry() = default;
    // Whether the key can be opened for reading.
    virtual bool OpenKey(const std::string& key) = 0;
    // The name of the key's subkey at `index` (from 0). Failed: that index could not be read.
    virtual EnumResult EnumSubKey(const std::string& key, int index, std::string& name) = 0;
    // The text value of a key; false when it is missing or not a text.
    virtual bool ReadText(const std::string& key, const std::string& value, std::string& text) = 0;
};

// "SOFTWARE\R-core\R\" + the version key.
std::string MakeRVersionKey(const std::string& versionKey);

// Appends a record for every version key of R 3.5 or later with a non-empty "InstallPath", in
// the registry's order; a subkey that cannot be read is skipped. A record is valid when its
// Rscript can be run.
void ScanRegisteredR(IRegistry& registry, IFileSys& files, std::vector<InstallRecord>& records);

// Where LinuxRRegistry looks for R homes, in this order. A home is taken when its base package
// names its version ("<home>/library/base/DESCRIPTION"); the same home reached twice counts once.
struct RHomeSearch {
    std::vector<std::string> homes;       // R homes to try as they are
    std::vector<std::string> versionRoots;// folders whose "<entry>/lib/R" are homes (/opt/R/4.3.1/lib/R)
    std::string searchPath;               // a PATH text: "<home>/bin/Rscript" found on it gives <home>
    std::string extraHomes;               // ":"-separated homes (the TAVRIN_R_HOMES setting)

    // Debian's R (/usr/lib/R), a local build (/usr/local/lib/R), versions under /opt/R, the
    // Rscript programs on PATH, and TAVRIN_R_HOMES.
    static RHomeSearch FromSystem();
};

// The registry stand-in of Linux: "SOFTWARE\R-core\R" always opens; its subkeys are the versions
// of the R homes found at construction ("4.2.2"; a second home of the same version gets "4.2.2_2"),
// each with "InstallPath" its home. Nothing is read from or written to any other store.
class LinuxRRegistry final : public IRegistry {
public:
    LinuxRRegistry(IFileSys& files, const RHomeSearch& search);

    bool OpenKey(const std::string& key) override;
    EnumResult EnumSubKey(const std::string& key, int index, std::string& name) override;
    bool ReadText(const std::string& key, const std::string& value, std::string& text) override;

    // (version key, home) in the order found.
    const std::vector<std::pair<std::string, std::string>>& Homes() const { return homes_; }

private:
    void AddHome(IFileSys& files, const std::string& home, std::vector<std::string>& seen);

    std::vector<std::pair<std::string, std::string>> homes_;
};

}  // namespace tavrin::setup
