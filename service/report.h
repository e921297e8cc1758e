// Signed report requests to the update service, and the error report that
// follows every "fail" message.
#pragma once

#include <cstdint>
#include <string>

// The device identity the reports carry. The program installs its machine
// id reader (40 characters and a terminator into dst, returns the count) and
// its URL-encoding rule at start; until then no report is sent.
using machine_id_fn = int (*)(char* dst);
using url_encode_fn = std::string (*)(const std::string& text);
void set_report_identity(machine_id_fn read_machine_id, url_encode_fn url_encode);

// Reads the machine id into dst (at least 41 bytes) and URL-encodes text
// with the installed rule; false / empty while no identity is installed.
bool report_machine_id(char* dst);
std::string report_url_encode(const std::string& text);

// Lower-case hex SHA-256 of "<deviceId>|<ts>|<salt>"; out holds 65 bytes.
void generate_report_sign(const char* deviceId, uint64_t ts, char* out);

// One request to url with the "X-Vark-Ts" and "X-Vark-Sign" headers: a GET
// when body is null, else a POST of exactly body. The answer is discarded,
// and the request gives up after the report time-out. 0 when the request was
// carried out, whatever the HTTP status; -1 on a transport failure.
int report_curl(const char* url, const char* deviceId, const char* body);

// Posts the error report of a failure to the production service
// ("error?mi=<id>", JSON body). Fire and forget.
void report_error(int code, const char* packageName, const char* currentVersion, const char* targetVersion);
