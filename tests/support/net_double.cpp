/*
 * Answers the platform layer's adapter and name queries from a text file. NetworkDouble writes the
 * file and installs a FileDouble, which parses it again at each query and keeps nothing but the
 * path, so a new description takes effect at the next query. The installed object hangs on one
 * global pointer, so only one NetworkDouble may live at a time.
 */
#include "net_double.h"

#include <sstream>
#include <vector>

#include "platform/net.h"
#include "platform/platform.h"
#include "test_env.h"

namespace vextest {
namespace {

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    // Without a "#", find gives npos and substr keeps the whole line.
    std::istringstream in(line.substr(0, line.find('#')));
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

uint32_t HostOrder(const std::string& dotted) { return plat::NetworkToHost(plat::InetAddr(dotted.c_str())); }

class FileDouble final : public plat::NetDouble {
public:
    explicit FileDouble(std::string path) : path_(std::move(path)) {}

    plat::AdapterQuery Adapters(std::vector<plat::NetAdapter>* adapters, uint32_t* error) override {
        std::istringstream lines(ReadFile(path_));
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> w = Words(line);
            if (w.empty()) continue;
            // A "fail" line without exactly one code is no failure: it falls through to the
            // "adapter" check below and is skipped.
            if (w[0] == "fail" && w.size() == 2) {
                // A failure drops the adapters of earlier lines too, so the caller never gets half
                // a list along with an error.
                adapters->clear();
                *error = static_cast<uint32_t>(std::stoul(w[1]));
                return plat::AdapterQuery::kFailed;
            }
            if (w[0] == "nomemory") {
                adapters->clear();
                return plat::AdapterQuery::kNoMemory;
            }
            if (w[0] != "adapter") continue;
            plat::NetAdapter adapter{"0.0.0.0", "0.0.0.0", "0.0.0.0", "", {}};
            for (size_t i = 1; i < w.size(); ++i) {
                const size_t equals = w[i].find('=');
                const std::string field = w[i].substr(0, equals);
                const std::string value = equals == std::string::npos ? "" : w[i].substr(equals + 1);
                if (field == "address") adapter.address = value;
                if (field == "mask") adapter.mask = value;
                if (field == "gateway") adapter.gateway = value;
                if (field == "dhcp") adapter.dhcpServer = value;
                if (field == "dns") {
                    std::istringstream servers(value);
                    for (std::string server; std::getline(servers, server, ',');) adapter.dnsServers.push_back(server);
                }
            }
            // As the system does: DNS servers are asked for configured adapters only.
            if (!plat::IsConfiguredAdapter(adapter)) adapter.dnsServers.clear();
            adapters->push_back(adapter);
        }
        return plat::AdapterQuery::kDone;
    }

    // The first line whose name matches exactly, case included, decides; later lines for that name
    // are not read. True means that the table has answered, even if the answer is kNoAnswer; false
    // means that the name is not in the table.
    bool Lookup(const std::string& name, plat::LookupResult* result, std::vector<uint32_t>* addresses) override {
        std::istringstream lines(ReadFile(path_));
        for (std::string line; std::getline(lines, line);) {
            const std::vector<std::string> w = Words(line);
            if (w.size() < 2 || w[0] != "host" || w[1] != name) continue;
            *result = w.size() == 2 ? plat::LookupResult::kNoAnswer : plat::LookupResult::kFound;
            // "host a -" has three words, so it is kFound, but the "-" adds no address.
            for (size_t i = 2; i < w.size(); ++i)
                if (w[i] != "-") addresses->push_back(HostOrder(w[i]));
            return true;
        }
        return false;
    }

private:
    std::string path_;
};

FileDouble* gInstalled = nullptr;

}  // namespace

NetworkDouble::NetworkDouble(const std::string& description) : path_(ProductDir() + "/network.txt") {
    // The file is written before the double is installed, so the first query already finds it.
    Describe(description);
    gInstalled = new FileDouble(path_);
    plat::SetNetDouble(gInstalled);
}

NetworkDouble::~NetworkDouble() {
    // Uninstalled before the delete, so that the platform layer is not left with a pointer to a
    // freed object.
    plat::SetNetDouble(nullptr);
    delete gInstalled;
    gInstalled = nullptr;
}

void NetworkDouble::Describe(const std::string& description) { WriteFile(path_, description); }

}  // namespace vextest
