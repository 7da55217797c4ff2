// SPDX-License-Identifier: MIT
// brandinfo.cgi: answers every request with the device's brand information as JSON, or with a
// bare status 500 when the device information service cannot be asked. The request itself is
// never read.
#include "brand_document.h"
#include "brand_info.h"

#include <quorllog.h>

#include <cstdio>

namespace {

// Header lines and the blank line end in CR LF, as CGI asks.
constexpr char success_header[] = "Content-Type: application/json\r\n\r\n";
constexpr char failure_header[] = "Status: 500 Internal Server Error\r\n\r\n";

// A failed write means the web server has gone away; there is nobody left to tell.
void write_success(const char* body)
{
    (void)std::fputs(success_header, stdout);
    (void)std::fputs(body, stdout);
}

void write_failure()
{
    (void)std::fputs(failure_header, stdout);
}

// The list is released as soon as its document exists.
json_text brand_response_body()
{
    auto properties = brand_info_query();
    if (!properties)
        return nullptr;
    return brand_document_dump(*properties);
}

} // namespace

int main()
{
    quorl_log_syslog();

    json_text body = brand_response_body();
    if (!body) {
        write_failure();
        return 0;
    }
    write_success(body.get());
    return 0;
}
