// The access white-list policy and the console hosts report.
#include "console/policy.h"

#include <algorithm>
#include <memory>
#include <new>
#include <set>
#include <vector>

#include "console/console_text.h"
#include "console/discovery.h"
#include "console/super_rules.h"
#include "json/json_parse.h"
#include "platform/net.h"
#include "platform/platform.h"
#include "platform/profile.h"
#include "platform/sync.h"
#include "support/hostbase.h"
#include "support/log.h"

namespace vex::console {
namespace {

// Turns the JSON policy texts in the host's common configuration into an IP list and a domain
// list, then into super rules or a host report. GetCommonServerConfig fetches the two texts and
// ParsePolicyToWhiteList appends their hosts to the lists, each with a leading ";";
// GetWhiteListPolicies runs both steps. GetConfigSuperRules passes the lists to ApplySuperRules,
// while GetConsoleHosts merges them with the local network's servers and the configuration file's
// hosts in a sorted set. A failed step is logged and whatever was gathered is still used.
constexpr char16_t kEdgeListKey[] = u"edge_service.edge_list";
constexpr char16_t kWhiteListKey[] = u"white_list_setting.network_access_white_list";
// A configuration value longer than this (in characters) is no policy.
constexpr uint32_t kMostValueCharacters = 32u << 20;

// The cast holds only while VEXWCHAR is a 16-bit unit like char16_t.
const VEXWCHAR* W(const char16_t* text) { return reinterpret_cast<const VEXWCHAR*>(text); }


// A new common configuration object, from the component's module held for
// the process (looked up again while it is missing).
hb::Object* CommonConfiguration() {
    // Guards the cached module, and stays held while the object is created. A failed lookup leaves
    // the pointer null, so the next call tries again.
    static plat::Mutex mutex;
    static void* module = nullptr;
    plat::LockGuard hold(mutex);
    if (!module) module = host::FindComponent(u"module.commonconfig");
    return host::CreateFromComponent(module, hb::kCommonConfig);
}

// One value of a section: asked for its length in characters, then read
// into that many zero-filled characters.  Empty when the key or its text is
// missing.
std::u16string ReadConfigValue(hb::Object* section, const char16_t* key) {
    // The reference must outlive both GetText calls below, which work on the object it holds.
    host::ObjectRef value;
    if (hb::Slots<hb::ConfigSectionVtbl>(section).GetValue(section, W(key), value.Out(), 0, 3) < 0 || !value)
        return {};
    std::u16string text;
    uint32_t length = 0;
    const auto& slots = hb::Slots<hb::ConfigValueVtbl>(value.Get());
    // The first call passes no buffer and asks for the length. The limit of 33,554,432 characters
    // bounds the allocation and keeps length + 1 from wrapping to 0.
    if (slots.GetText(value.Get(), nullptr, &length) >= 0 && length < kMostValueCharacters) {
        // One more than asked for, so that a host that leaves out the
        // terminator still gives a terminated text.
        std::vector<char16_t> buffer(length + 1, 0);
        // A separate copy, because the call receives a pointer to it and could change it.
        uint32_t capacity = length;
        if (slots.GetText(value.Get(), reinterpret_cast<VEXWCHAR*>(buffer.data()), &capacity) >= 0) {
            buffer.back() = 0;
            // Assigned from a pointer, so the text ends at its first null character, even if the
            // reported length was greater.
            text = buffer.data();
        }
    }
    return text;
}

using json::Member;

// The member's string, when the member is one.
bool StringMember(const json::Value& object, const char* name, std::string* text) {
    const json::Value* value = Member(object, name);
    if (!value || !value->IsString()) return false;
    text->assign(value->GetString(), value->GetStringLength());
    return true;
}

// The string "value" of the object member `name`.
bool ValueOf(const json::Value& object, const char* name, std::string* text) {
    const json::Value* member = Member(object, name);
    return member && StringMember(*member, "value", text);
}

// The result indexes the three buckets of ParseEdgeList and must stay within 0 to 2. An unknown
// word such as "urgent" is logged and ranked with "alternative", so its host is not lost.
int Rank(const std::string& priority) {
    if (priority == "preferred") return 0;
    if (priority == "normal") return 1;
    if (priority == "alternative") return 2;
    VEX_LOGN_ERROR("%u priority type is invalid:%s\n", __LINE__, priority.c_str());
    return 2;
}

// Decides which list an edge host joins; anything InetAddr does not accept counts as a domain
// name.
bool IsDotted(const std::string& host) { return plat::InetAddr(host.c_str()) != plat::kAddressNone; }

// A policy text as a JSON array; a text that does not parse, or parses to
// something else, is logged as such.
bool ParsePolicyArray(const std::string& text, json::Document* document) {
    json::ParseFailure failure;
    if (!json::ParseBounded(text.data(), text.size(), document, &failure)) {
        VEX_LOG_ERROR(u"%u pase rule file error\n", __LINE__);
        VEX_LOGN_ERROR("%u access white list policy: %s at byte %u\n", __LINE__, failure.message.c_str(),
                       static_cast<uint32_t>(failure.offset));
        return false;
    }
    if (!document->IsArray()) {
        VEX_LOG_ERROR(u"%u access white list policy is not array\n", __LINE__);
        return false;
    }
    return true;
}

uint32_t ParseEdgeList(const std::string& text, std::string* ipList, std::string* domainList) {
    if (text.empty()) {
        VEX_LOG_INFO(u"%u pase rule file error\n", __LINE__);
        return 0;
    }
    json::Document document;
    if (!ParsePolicyArray(text, &document)) return kPolicyError;
    uint32_t result = 0;
    std::vector<std::string> ranked[3];
    for (const json::Value& element : document.GetArray()) {
        std::string host, port, priority;
        if (!ValueOf(element, "edge", &host) || !ValueOf(element, "port", &port) ||
            !StringMember(element, "priority", &priority)) {
            VEX_LOG_ERROR(u"%u error access whilte list properties is not exist\n", __LINE__);
            result = kPolicyError;
            continue;
        }
        ranked[Rank(priority)].push_back(host + ":" + port);
    }
    for (const std::vector<std::string>& entries : ranked) {
        for (const std::string& entry : entries) {
            std::string& list = IsDotted(entry.substr(0, entry.find(':'))) ? *ipList : *domainList;
            list += ";" + entry;
        }
    }
    return result;
}

uint32_t ParseAccessWhiteList(const std::string& text, std::string* ipList, std::string* domainList) {
    json::Document document;
    if (!ParsePolicyArray(text, &document)) return kPolicyError;
    uint32_t result = 0;
    for (const json::Value& element : document.GetArray()) {
        std::string type, address;
        if (!StringMember(element, "type", &type) || !StringMember(element, "remote_address", &address)) {
            VEX_LOG_ERROR(u"%u error access whilte list properties is not exist\n", __LINE__);
            result = kPolicyError;
        } else if (type.empty() || address.empty()) {
            VEX_LOGN_ERROR("%u error:invalid parameter(type:%s address:%s)\n", __LINE__, type.c_str(),
                           address.c_str());
            result = kPolicyError;
        } else if (type == "0") {
            *ipList += ";" + address;
        } else if (type == "1") {
            *domainList += ";" + address;
        } else {
            VEX_LOGN_ERROR("invalid host name type:%s\n", type.c_str());
            result = kPolicyError;
        }
    }
    return result;
}

// The hosts of the console configuration file's "sev", "ap_list" and
// "edge_addr" for the console hosts report.
void ReadConsoleFileHosts(const std::u16string& path, char16_t* value, std::set<std::u16string>* hosts,
                          int32_t* result) {
    // All three reads share the buffer `value`, so each one is copied into a string before the
    // next overwrites it.
    auto read = [&](const char16_t* key) {
        const uint32_t count =
            plat::GetPrivateProfileString(kConsoleSection, key, u"", value, kValueBufferCharacters, path);
        return std::u16string(value, count);
    };
    auto add = [&](const std::u16string& text) {
        for (const std::u16string& piece : SplitText(text, u';')) hosts->insert(piece);
    };
    const std::u16string servers = read(u"sev");
    if (servers.empty()) {
        VEX_LOG_ERROR(u"%u error %u\n", __LINE__, plat::GetLastError());
        *result = VEX_E_FAIL;
    } else {
        VEX_LOG_INFO(u"%u get center server info %s\n", __LINE__, servers.c_str());
        // A value can be present and still name no host: " ; " loses its blanks, then its ";", and
        // nothing is left.
        if (TrimValue(servers).empty()) {
            VEX_LOG_ERROR(u"获取sev：IP获取域名信息无效");
            *result = VEX_E_FAIL;
        } else {
            add(TrimValue(servers));
        }
    }
    const std::u16string accessPoints = read(u"ap_list");
    if (accessPoints.empty()) {
        VEX_LOG_WARN(u"获取ap_list：IP获取域名信息为空");
        *result = VEX_E_FAIL;
    } else if (TrimValue(accessPoints).empty()) {
        VEX_LOG_ERROR(u"获取ap_list：IP获取域名信息无效");
    } else {
        // Split at ";" like the other two values, so an "ap_list" of "a|b" enters the report as
        // the one entry "a|b".
        add(TrimValue(accessPoints));
    }
    // Optional for the report: neither a missing nor a blank "edge_addr" touches *result, whereas
    // a missing "sev" or "ap_list" makes it a failure.
    const std::u16string edges = read(u"edge_addr");
    if (edges.empty())
        VEX_LOG_ERROR(u"获取edge_addr：IP获取域名信息为空");
    else if (TrimValue(edges).empty())
        VEX_LOG_ERROR(u"获取edge_addr：IP获取域名信息无效");
    else
        add(TrimValue(edges));
}

// Copies character by character without decoding, which suits the dotted addresses it is given.
std::u16string Widened(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

SystemError GetCommonServerConfig(std::string* edgeList, std::string* whiteList) {
    // Cleared first, so both early returns leave two empty texts.
    edgeList->clear();
    whiteList->clear();
    host::ObjectRef config(CommonConfiguration());
    if (!config) {
        VEX_LOG_ERROR(u"%u load common configuration interface error\n", __LINE__);
        return kErrorNoConfiguration;
    }
    host::ObjectRef section;
    hb::Slots<hb::CommonConfigVtbl>(config.Get()).GetSection(config.Get(), W(u"base"), section.Out());
    // The outcome is judged by whether a section object came back; the call's own return value is
    // not used.
    if (!section) {
        VEX_LOG_ERROR(u"%u can not get common server configuration\n", __LINE__);
        return kErrorInvalidParameter;
    }
    const std::u16string edge = TrimValue(ReadConfigValue(section.Get(), kEdgeListKey));
    const std::u16string white = TrimValue(ReadConfigValue(section.Get(), kWhiteListKey));
    *edgeList = host::ToUtf8(edge);
    *whiteList = host::ToUtf8(white);
    VEX_LOGN_INFO("注册表项：控制台服务器地址列表[%s], 白名单列表[%s]\n", edgeList->c_str(), whiteList->c_str());
    return 0;
}

SystemError ParsePolicyToWhiteList(const std::string& edgeList, const std::string& whiteList, std::string* ipList,
                                std::string* domainList) {
    ipList->clear();
    domainList->clear();
    uint32_t result = ParseEdgeList(edgeList, ipList, domainList);
    const uint32_t white = ParseAccessWhiteList(whiteList, ipList, domainList);
    // An access white list error takes precedence over one from the edge list. Both parsers run in
    // either case, so the lists hold the good entries of both.
    if (white != 0) result = white;
    if (result != 0) {
        VEX_LOG_ERROR(u"%u parse policy to white list error\n", __LINE__);
        return result;
    }
    VEX_LOGN_INFO("ALL：白名单IP地址列表[%s]", ipList->c_str());
    VEX_LOGN_INFO("ALL：白名单域名地址列表[%s]", domainList->c_str());
    // Reached only when both texts parsed without error, so kErrorNoHosts means a well-formed
    // policy that names no host.
    if (ipList->empty() && domainList->empty()) {
        VEX_LOG_ERROR(u"%u management console server ip is null\n", __LINE__);
        return kErrorNoHosts;
    }
    return 0;
}

SystemError GetWhiteListPolicies(std::string* ipList, std::string* domainList) {
    std::string edgeList, whiteList;
    if (GetCommonServerConfig(&edgeList, &whiteList) != 0) VEX_LOG_ERROR(u"%u get white list policies error\n", __LINE__);
    // Runs even when the configuration could not be read, with both texts empty then. The returned
    // value is that of the parsing step.
    const uint32_t result = ParsePolicyToWhiteList(edgeList, whiteList, ipList, domainList);
    if (result != 0) VEX_LOG_ERROR(u"%u get white list configuration error\n", __LINE__);
    return result;
}

int32_t GetConfigSuperRules(VEX_SUPER_BLOCK* block, void* buffer, uint32_t size, uint32_t* count) {
    std::string ipList, domainList;
    if (GetWhiteListPolicies(&ipList, &domainList) != 0)
        VEX_LOG_ERROR(u"%u get common config white list error\n", __LINE__);
    // The lists are applied even after an error. The IP list goes in as console hosts and the
    // domain list as white-list hosts, because only the latter also yield domain entries.
    return ApplySuperRules(host::ToUtf16(ipList), host::ToUtf16(domainList), block, buffer, size, count);
}

int32_t GetConsoleHosts(char16_t* buffer, uint32_t size, uint32_t* length) {
    if (length) *length = 0;
    if (!buffer || size == 0) return VEX_E_INVALIDARG;
    // Terminated at once, so a caller whose buffer proves too small finds an empty text in it.
    buffer[0] = 0;
    int32_t result = VEX_S_OK;
    // The set gives the report its sorted order and drops hosts that several sources name.
    std::set<std::u16string> hosts;

    std::vector<std::string> gateways, dhcpServers, dnsServers;
    if (!ReadLocalNetworkConfig(&gateways, &dhcpServers, &dnsServers)) {
        VEX_LOG_ERROR(u"%u get host local network configuration error\n", __LINE__);
        result = VEX_E_FAIL;
    }
    for (const auto* list : {&gateways, &dhcpServers, &dnsServers})
        for (const std::string& text : *list) hosts.insert(Widened(text));

    std::string ipList, domainList;
    // The status is not carried into the result; the lists count as far as they were filled.
    GetWhiteListPolicies(&ipList, &domainList);
    std::u16string policyHosts = TrimValue(host::ToUtf16(ipList));
    const std::u16string domains = TrimValue(host::ToUtf16(domainList));
    if (!domains.empty()) policyHosts += u";" + domains;
    for (const std::u16string& piece : SplitText(policyHosts, u';')) hosts.insert(piece);

    const std::u16string path = TrustedConsoleConfigPath();
    std::unique_ptr<char16_t[]> value;
    if (path.empty() || !plat::FileExists(path)) {
        VEX_LOG_ERROR(u"%u get kd configuration file error\n", __LINE__);
        result = VEX_E_FAIL;
    } else {
        value.reset(new (std::nothrow) char16_t[kValueBufferCharacters]);
        if (value) {
            ReadConsoleFileHosts(path, value.get(), &hosts, &result);
        } else {
            VEX_LOG_ERROR(u"%u allocate buffer for console hosts configuration error\n", __LINE__);
            result = VEX_E_BUFFER_TOO_SMALL;  // kept: 0x8007007A for a failed allocation
        }
    }

    std::u16string report;
    for (const std::u16string& text : hosts) report += text + u";";
    // Counted in characters, in 64 bits so that adding the terminator cannot wrap: hosts "a" and
    // "b" make "a;b;" and need 5.
    const uint64_t needed = static_cast<uint64_t>(report.size()) + 1;
    if (length) *length = static_cast<uint32_t>(needed);
    // Takes precedence over an earlier failure, since *length now tells the caller what size to
    // retry with.
    if (needed > size) return VEX_E_SUPER_TOO_SMALL;
    std::copy(report.begin(), report.end(), buffer);
    buffer[report.size()] = 0;
    // May be a failure although the buffer holds a usable report: one source was missing and the
    // others were written.
    return result;
}

}  // namespace vex::console
