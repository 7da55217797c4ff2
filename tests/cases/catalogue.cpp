// SPDX-License-Identifier: MIT
#include "catalogue.h"

#include <csignal>

namespace brandinfo_test {

namespace {

const std::string mebibyte(1 << 20, 'x');
const std::string form = "name=value&other=%3Cb%3E";
const std::string form_type = "Content-Type: application/x-www-form-urlencoded";

// A request the program answers as a plain GET: it reads nothing of it (but a HEAD's method),
// so no method, query or body may change what the client gets, nor keep the server waiting on a
// program that never reads its input. The name is the one a server's row names in its own
// answers.
catalogue_case request(std::string name, std::string method, std::string target = {},
                       std::string body = {}, std::vector<std::string> headers = {})
{
    catalogue_case item;
    item.name = std::move(name);
    item.service = "any";
    item.method = std::move(method);
    if (!target.empty())
        item.target = std::move(target);
    item.body = std::move(body);
    item.headers = std::move(headers);
    return item;
}

std::vector<catalogue_case> make_catalogue()
{
    std::vector<catalogue_case> cases;
    {
        // First: the service is activated by this request, as on a device after its boot.
        catalogue_case document = request("document", "GET");
        document.service = "call";
        document.activation = true;
        cases.push_back(document);
    }
    const std::string target = "/cgi-bin/brandinfo.cgi";
    cases.push_back(request("GET with a query", "GET", target + "?lang=de&x=%3Cb%3E&y"));
    cases.push_back(
        request("GET with a 4000-byte query", "GET", target + "?q=" + std::string(4000, 'q')));
    cases.push_back(request("POST with a form", "POST", target, form, {form_type}));
    cases.push_back(
        request("POST with a 1 MiB body", "POST", target, mebibyte, {"Content-Type: text/plain"}));
    {
        catalogue_case chunked =
            request("POST with a chunked 1 MiB body", "POST", target, mebibyte,
                    {"Content-Type: text/plain", "Transfer-Encoding: chunked"});
        chunked.chunked = true;
        cases.push_back(chunked);
    }
    cases.push_back(request("PUT", "PUT", target, form, {form_type}));
    cases.push_back(request("PATCH", "PATCH", target, form, {form_type}));
    cases.push_back(request("DELETE", "DELETE", target));
    cases.push_back(request("OPTIONS", "OPTIONS", target));
    {
        catalogue_case head = request("HEAD", "HEAD");
        head.expected = answer::headers_alone;
        cases.push_back(head);
        head.name = "HEAD then GET on one connection";
        head.expected = answer::head_then_get;
        cases.push_back(head);
    }
    for (const char* method : {"BREW", "TRACE"}) {
        catalogue_case item = request(method, method);
        item.expected = answer::method_status;
        cases.push_back(item);
    }
    {
        // Requests of several clients at once, each a program of its own: none is dropped,
        // reset or refused by the server's limits, none answered but with the document.
        catalogue_case many = request("20 requests at once", "GET");
        many.at_once = 20;
        many.not_in = {{"device", "a device has its own case of many requests at once (36, while "
                                  "the bus is wedged), paced to BusyBox httpd's backlog and "
                                  "sized to its memory: tests/device/run-device-test"}};
        cases.push_back(many);
    }
    {
        // A crash while the program waits for the service's answer: its bare 500 is out first,
        // whatever the server makes of a process that ends by a signal, and its one line on
        // standard error names the signal and the step.
        catalogue_case crash;
        crash.name = "crash while the service holds the call";
        crash.make = "service-hang";
        crash.mend = "service-restore";
        crash.service = "call";
        crash.signal = SIGSEGV;
        crash.error_output =
            "brandinfo.cgi: ended by SIGSEGV while asking the device information service\n";
        crash.expected = answer::bare_500;
        cases.push_back(crash);
    }
    for (const failure_case& row : failure_cases()) {
        catalogue_case item;
        item.name = row.name;
        item.make = row.make;
        item.mend = row.mend;
        item.service = row.service;
        item.record = row.record;
        item.expected = answer::bare_500;
        cases.push_back(item);
    }
    return cases;
}

} // namespace

const std::vector<catalogue_case>& catalogue()
{
    static const std::vector<catalogue_case> cases = make_catalogue();
    return cases;
}

std::string not_applicable(const catalogue_case& item, const std::string& place_kind)
{
    for (const auto& [kind, why] : item.not_in) {
        if (kind == place_kind)
            return why;
    }
    return "";
}

} // namespace brandinfo_test
