// A report object as the station writes it, for the ledger's tables.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "port_record.hpp"

// A report object as the station writes it.
struct made_object {
    // Each of these five must be set: object_line copies imei and imsi into the record and takes
    // strlen of uri and name.
    const char *imei, *imsi, *station, *uri, *name;
    veld::result what;
    long long started_ms;
    std::size_t number;
    const char *run;
    const char *device = "/dev/ttyUSB0";
    veld::result_code code = veld::result_code::none;
};

inline std::string object_line(const made_object &m) {
    veld::port_record r{};
    r.device = m.device;
    std::strcpy(r.id.imei, m.imei);
    std::strcpy(r.id.imsi, m.imsi);
    r.imei_known = r.imsi_known = true;
    veld::client_config config{};
    config.uri = m.uri;
    config.uri_len = static_cast<std::uint32_t>(std::strlen(m.uri));
    config.ep_name = m.name;
    config.ep_name_len = static_cast<std::uint32_t>(std::strlen(m.name));
    r.endpoint = m.name;
    r.endpoint_len = config.ep_name_len;
    // r.config points at the local config, so r is only usable within this call.
    r.config = &config;
    r.lines = r.acknowledged = 1;
    r.what = m.what;
    // Only an object whose result is not configured carries a reason.
    if (m.what != veld::result::configured) veld::fail(r.why, "no answer");
    r.started_ms = m.started_ms;
    r.code = m.code;
    std::string out;
    veld::format_report_object(r, {m.station, nullptr, m.run, "1.2", nullptr}, m.number, out);
    out.pop_back();  // its line end
    return out;
}
