// SPDX-License-Identifier: MIT
// The cases through a web server, one catalogue for every place (place.h): what a case sets up,
// what it sends, and what the answer and the records must be. The failures of the bus and the
// service are the rows of tests/expected/failure-cases, a case each with no code of its own; the
// rest are here.
#pragma once

#include "expectations.h"

#include <string>
#include <utility>
#include <vector>

namespace brandinfo_test {

// What the answer must be, each check defined once in case_runner.cpp.
enum class answer {
    // The document of tests/expected/document.json under the server's status line for it, with
    // "Content-Type: application/json", framed as the server's row says; or, where the row names
    // the request among its own answers, the server's own status.
    document,
    // The status and headers of the document and no body (a HEAD).
    headers_alone,
    // A HEAD, then a GET on one connection: the HEAD's header alone, then the GET's whole answer.
    head_then_get,
    // The server's own status for the method (its row's unknown-method or trace), the program's
    // document where that status is the program's 200.
    method_status,
    // The bare 500 under the server's failure status line: no Content-Type, no record as a
    // header, no body.
    bare_500,
};

struct catalogue_case {
    std::string name;
    // The faults made before the request and mended after it (tests/support/fault-actions),
    // none where empty.
    std::string make;
    std::string mend;
    // What reaches the service: "call", exactly the program's one call; "none", nothing;
    // "any", not looked at (the service already runs from an earlier request).
    std::string service;
    // The one record of the program (an extended regular expression of its whole message), or
    // none where empty.
    std::string record;
    // The request: method, target, body, headers; `chunked` sends the body in the chunked coding.
    std::string method = "GET";
    std::string target = "/cgi-bin/brandinfo.cgi";
    std::string body;
    std::vector<std::string> headers;
    bool chunked = false;
    // Sent at once, through each server.
    size_t at_once = 1;
    // A fatal signal sent to the program once its call has reached the service (0: none), and
    // what it then writes to its standard error (which a server whose row says so sends as the
    // body of the bare 500).
    int signal = 0;
    std::string error_output;
    answer expected = answer::document;
    // The document case: the call's activation asked for by the web server user, the service
    // running as its own user, and the service stopped afterwards.
    bool activation = false;
    // Places (their kinds) where the case cannot run, with the reason the report gives.
    std::vector<std::pair<std::string, std::string>> not_in;
};

// Every case: the catalogue's own, then the rows of failure-cases.
const std::vector<catalogue_case>& catalogue();

// Why the case cannot run in a place of that kind, or empty.
std::string not_applicable(const catalogue_case& item, const std::string& place_kind);

} // namespace brandinfo_test
