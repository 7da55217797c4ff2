// SPDX-License-Identifier: MIT
// The demo page (deploy/www/) in Debian's headless Chromium, served beside brandinfo.cgi by each
// web server of the table with its committed configuration, as a web-UI author meets them (an
// answer in HTTP/1.0, one without framing, a body on HEAD): it shows every property exactly as
// the device sent it, in the order sent, as text, and a plain message when the program answers
// 500.
#include "expectations.h"
#include "files.h"
#include "glib_owned.h"
#include "web_fixture.h"
#include "web_server.h"
#include "webdriver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <glib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace brandinfo_test {
namespace {

using namespace std::chrono_literals;
using property = std::pair<std::string, std::string>;

// What the page shows: the rows of the table as [name, value] text, the status line, how many
// elements the values turned into.
constexpr const char* read_page_script = R"(
  const rows = Array.from(document.querySelectorAll('#brand tbody tr'))
      .map((row) => [row.cells[0].textContent, row.cells[1].textContent]);
  const status = document.getElementById('status');
  return {
    state: document.body.dataset.state || null,
    rows: rows,
    table_hidden: document.getElementById('brand').hidden,
    status: status.hidden ? null : status.textContent,
    elements_in_values: document.querySelectorAll('#brand td *').length,
  };
)";

struct page_view {
    std::string state;
    std::vector<property> rows;
    bool table_hidden = true;
    std::optional<std::string> status;
    int elements_in_values = -1;
};

std::string text_of(json_t* value)
{
    const char* text = json_string_value(value);
    return text ? std::string(text, json_string_length(value)) : std::string();
}

page_view to_view(json_t* value)
{
    page_view view;
    view.state = text_of(json_object_get(value, "state"));
    size_t index;
    json_t* row;
    json_array_foreach(json_object_get(value, "rows"), index, row)
    {
        view.rows.emplace_back(text_of(json_array_get(row, 0)), text_of(json_array_get(row, 1)));
    }
    view.table_hidden = json_is_true(json_object_get(value, "table_hidden"));
    if (json_t* status = json_object_get(value, "status"); json_is_string(status))
        view.status = text_of(status);
    view.elements_in_values =
        static_cast<int>(json_integer_value(json_object_get(value, "elements_in_values")));
    return view;
}

// The rows the page must show for the test service's example values: the entries of the
// expected document, in its order.
std::vector<property> example_rows()
{
    json_owned document(json_loadb(example_document.data(), example_document.size(), 0, nullptr));
    EXPECT_NE(document, nullptr) << "the expected document is not JSON";
    std::vector<property> rows;
    const char* key;
    json_t* value;
    json_object_foreach(json_object_get(document.get(), "Brand"), key, value)
    {
        rows.emplace_back(key, text_of(value));
    }
    return rows;
}

// GVariant text of a string: single-quoted, with \\, \' and the control characters escaped.
std::string gvariant_text(const std::string& text)
{
    auto value = adopt(g_variant_ref_sink(g_variant_new_string(text.c_str())));
    auto printed = adopt(g_variant_print(value.get(), FALSE));
    return printed.get();
}

// The service's reply for these properties, in their order.
std::string reply_of(const std::vector<property>& properties)
{
    std::string reply = "({";
    for (const auto& [key, value] : properties)
        reply += (reply.size() > 2 ? ", " : "") + gvariant_text(key) + ": " + gvariant_text(value);
    return reply + "},)";
}

// Each case runs once per row of web_servers().
class browser_test : public web_fixture<testing::TestWithParam<web_server_descriptor>> {
  protected:
    void SetUp() override
    {
        const std::string missing = missing_browser_programs();
        BRANDINFO_REQUIRE(missing.empty() ? "" : "not installed: " + missing);
        ASSERT_NO_FATAL_FAILURE(set_up(GetParam()));
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(server_->start(bus_->address()));
        ASSERT_NO_FATAL_FAILURE(browser_.start());
    }

    // Opens the page and waits until it has its answer (shown or failed).
    page_view load_page()
    {
        const std::string url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
        if (!browser_.open(url))
            return {};
        page_view view;
        // The page's wait for the program's answer, a client's: the test's patience.
        for (auto deadline = std::chrono::steady_clock::now() + program_bound("patience");
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
            json_owned value = browser_.run(read_page_script);
            if (!value)
                return {};
            view = to_view(value.get());
            if (!view.state.empty())
                return view;
        }
        ADD_FAILURE() << "the page did not finish loading";
        return view;
    }

    browser browser_;
};

TEST_P(browser_test, shows_every_value_exactly_as_text_in_the_order_sent)
{
    // Integer-like names, which a JavaScript object would list first, come last here; values
    // hold non-ASCII text, every kind of JSON escape and markup that must stay text.
    const std::vector<property> sent = {
        {"Brand", "Quörl «Netzwerk» ✓ 日本 😀"},
        {"ProdFullName", "<b>&amp;\"x\"</b>"},
        {"ProdShortName", "tab\tnew\nline \"quoted\" back\\slash /slash \x01 control"},
        {"ProdNbr", "<img src=x onerror=\"document.title='owned'\">"},
        {"ProdType", "</td></tr></table><script>document.title='owned'</script>"},
        {"10", "ten"},
        {"2", "two"},
    };
    ASSERT_NO_FATAL_FAILURE(start_service({"--reply=" + reply_of(sent)}));

    page_view view = load_page();
    EXPECT_EQ(view.state, "shown");
    EXPECT_EQ(view.rows, sent);
    EXPECT_FALSE(view.table_hidden);
    EXPECT_EQ(view.status, std::nullopt);
    EXPECT_EQ(view.elements_in_values, 0) << "a value was taken as markup";
    json_owned title = browser_.run("return document.title;");
    EXPECT_EQ(text_of(title.get()), "Device brand information");
}

TEST_P(browser_test, shows_a_plain_message_when_the_service_is_down)
{
    page_view view = load_page();
    EXPECT_EQ(view.state, "failed");
    EXPECT_EQ(view.status, "The brand information is not available (HTTP 500).");
    EXPECT_TRUE(view.rows.empty());
    EXPECT_TRUE(view.table_hidden);
}

TEST_P(browser_test, shows_the_example_device)
{
    // Also, through lighttpd, the screenshot of the page in the docs: $BRANDINFO_SCREENSHOT, else
    // in the build tree.
    ASSERT_NO_FATAL_FAILURE(start_service());
    page_view view = load_page();
    EXPECT_EQ(view.rows, example_rows());
    EXPECT_EQ(view.rows.size(), 5u);
    if (GetParam().name != "lighttpd")
        return;
    std::string png = browser_.screenshot();
    ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << "no PNG screenshot";
    std::ofstream(environment_value_or("BRANDINFO_SCREENSHOT", BRANDINFO_SCREENSHOT_DEFAULT),
                  std::ios::binary)
        << png;
}

std::string case_name(const testing::TestParamInfo<web_server_descriptor>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(servers, browser_test, testing::ValuesIn(web_servers()), case_name);

} // namespace
} // namespace brandinfo_test
