// The network test double: adapters and a hosts table described by a file
// that tests (and people debugging them) write, read afresh at every query.
// It exists only in test programs; the library reads the real system.
//
// File format, one entry per line ("#" starts a comment):
//   adapter address=A mask=M gateway=G dhcp=D dns=S1,S2   one adapter; a
//                          field left out is "0.0.0.0" ("" for dhcp, none for dns)
//   fail N                 the adapter query fails with the system code N
//   nomemory               the adapter query runs out of memory
//   host NAME A1 A2 ...    the lookup of NAME answers these addresses
//   host NAME -            ... answers without an address
//   host NAME              ... gives no answer
// Names not in the table are looked up by the system.
#pragma once

#include <string>

namespace vextest {

class NetworkDouble {
public:
    // Writes the description to the double's file and installs the double.
    explicit NetworkDouble(const std::string& description = "");
    ~NetworkDouble();
    NetworkDouble(const NetworkDouble&) = delete;
    NetworkDouble& operator=(const NetworkDouble&) = delete;

    // Replaces the description.
    void Describe(const std::string& description);
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace vextest
