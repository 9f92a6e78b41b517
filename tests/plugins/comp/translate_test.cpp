// The entry points and translation through the global locale's message
// facet: how often the catalog is opened and closed, and what root makes of
// the facet's answers and failures.
#include <gtest/gtest.h>

#include "comp.h"
#include "exports.h"
#include "messages_double.h"
#include "plugin_support.h"

namespace {

using kalo_test::catalog_script;
using kalo_test::install_messages;
using kalo_test::owned;
using kalo_test::recording_context;

class translation_test : public ::testing::Test {
protected:
    void TearDown() override {
        unload();
        std::locale::global(std::locale::classic());
    }

    std::string root_name() {
        owned<kalo::item> item(root(&context));
        if (!item) return "(null)";
        return item->name();
    }

    recording_context context;
};

TEST_F(translation_test, opened_catalog_translates_and_is_opened_once_until_unload) {
    // libstdc++'s generic facet numbers its catalogs from 0, so 0 is an open
    // catalog like any other number that is not negative.
    for (std::messages_base::catalog number : {5, 0}) {
        SCOPED_TRACE(number);
        auto record = install_messages({.open_result = number, .texts = {{"Hard Disks", "Festplatten"}}});
        EXPECT_TRUE(load());
        EXPECT_TRUE(record->opened.empty());  // load opens nothing

        EXPECT_EQ(root_name(), "Festplatten");
        EXPECT_EQ(root_name(), "Festplatten");
        EXPECT_EQ(comp::translate("Physical Drive %u"), "Physical Drive %u");
        EXPECT_TRUE(load());  // naming the catalog again keeps the open one
        EXPECT_EQ(root_name(), "Festplatten");

        ASSERT_EQ(record->opened, std::vector<std::string>{"kalo_comp"});
        ASSERT_EQ(record->lookups.size(), 4u);
        for (const auto& lookup : record->lookups) {
            EXPECT_EQ(lookup.catalog, number);
            EXPECT_EQ(lookup.set, 0);
            EXPECT_EQ(lookup.id, 0);
        }
        EXPECT_EQ(record->lookups[2].text, "Physical Drive %u");
        EXPECT_TRUE(record->closed.empty());
        EXPECT_TRUE(context.log.empty());

        unload();
        EXPECT_EQ(record->closed, std::vector<std::messages_base::catalog>{number});
        unload();  // a second unload in a row does nothing
        EXPECT_EQ(record->closed.size(), 1u);
        EXPECT_EQ(record->opened.size(), 1u);
    }
}

// The catalog is opened with the global locale of the first translation,
// which holds the facet itself, not with the classic one.
TEST_F(translation_test, the_catalog_is_opened_with_the_global_locale) {
    auto record = install_messages({.open_result = 4, .texts = {{"Hard Disks", "Festplatten"}}});
    const std::locale global;
    load();
    EXPECT_EQ(root_name(), "Festplatten");
    ASSERT_EQ(record->open_locale_facets.size(), 1u);
    EXPECT_EQ(record->open_locale_facets[0], &std::use_facet<std::messages<char>>(global));
    EXPECT_NE(record->open_locale_facets[0], &std::use_facet<std::messages<char>>(std::locale::classic()));
    EXPECT_EQ(record->open_locale_names[0], global.name());
}

// A facet whose close raises: unload still returns and forgets the catalog,
// so the next load opens it afresh.
TEST_F(translation_test, unload_survives_a_close_that_raises) {
    auto record = install_messages({.open_result = 2, .close_throws = true, .texts = {{"Hard Disks", "Festplatten"}}});
    load();
    EXPECT_EQ(root_name(), "Festplatten");
    EXPECT_NO_THROW(unload());
    EXPECT_EQ(record->closed, std::vector<std::messages_base::catalog>{2});
    load();
    EXPECT_EQ(root_name(), "Festplatten");
    EXPECT_EQ(record->opened.size(), 2u);
    EXPECT_TRUE(context.log.empty());
}

TEST_F(translation_test, catalog_that_does_not_open_leaves_texts_alone) {
    struct failure {
        const char* what;
        catalog_script script;
    };
    const failure failures[] = {
        {"negative catalog", {.open_result = -1, .texts = {{"Hard Disks", "Festplatten"}}}},
        {"open throws", {.open_throws = true, .texts = {{"Hard Disks", "Festplatten"}}}},
        {"open raises a logic error", {.open_raises_logic_error = true, .texts = {{"Hard Disks", "Festplatten"}}}},
        {"open runs out of memory", {.open_runs_out_of_memory = true, .texts = {{"Hard Disks", "Festplatten"}}}},
    };
    for (const failure& f : failures) {
        SCOPED_TRACE(f.what);
        auto record = install_messages(f.script);
        load();
        EXPECT_EQ(root_name(), "Hard Disks");
        EXPECT_EQ(root_name(), "Hard Disks");
        EXPECT_EQ(comp::translate("Physical Drive %u"), "Physical Drive %u");
        EXPECT_EQ(record->opened.size(), 1u);  // a failed opening is not repeated
        EXPECT_TRUE(record->lookups.empty());
        EXPECT_TRUE(context.log.empty());
        unload();
        EXPECT_TRUE(record->closed.empty());
    }
}

TEST_F(translation_test, unload_without_translation_touches_no_facet) {
    auto record = install_messages({});
    load();
    unload();
    unload();
    EXPECT_TRUE(record->opened.empty());
    EXPECT_TRUE(record->closed.empty());
}

TEST_F(translation_test, without_catalog_name_texts_pass_unchanged) {
    auto record = install_messages({.texts = {{"Hard Disks", "Festplatten"}}});
    EXPECT_EQ(comp::translate("Hard Disks"), "Hard Disks");
    load();
    unload();
    EXPECT_EQ(comp::translate("Hard Disks"), "Hard Disks");
    EXPECT_TRUE(record->opened.empty());
}

TEST_F(translation_test, reload_opens_on_the_facet_of_the_locale_current_then) {
    auto first = install_messages({.open_result = 3, .texts = {{"Hard Disks", "first"}}});
    load();
    EXPECT_EQ(root_name(), "first");
    unload();

    auto second = install_messages({.open_result = 7, .texts = {{"Hard Disks", "second"}}});
    load();
    EXPECT_EQ(root_name(), "second");
    unload();

    EXPECT_EQ(first->opened.size(), 1u);
    EXPECT_EQ(first->closed, std::vector<std::messages_base::catalog>{3});
    EXPECT_EQ(second->opened.size(), 1u);
    EXPECT_EQ(second->closed, std::vector<std::messages_base::catalog>{7});
}

TEST_F(translation_test, facet_serves_until_unload_after_the_global_locale_changes) {
    auto first = install_messages({.texts = {{"Hard Disks", "first"}}});
    load();
    EXPECT_EQ(root_name(), "first");

    // The global locale no longer holds the first facet; the plug-in's copy
    // keeps it alive and in use.
    auto second = install_messages({.texts = {{"Hard Disks", "second"}}});
    EXPECT_FALSE(first->destroyed);
    EXPECT_EQ(root_name(), "first");
    EXPECT_TRUE(second->opened.empty());

    unload();
    EXPECT_EQ(first->closed.size(), 1u);
    EXPECT_TRUE(first->destroyed);  // released at unload
    EXPECT_FALSE(second->destroyed);
}

TEST_F(translation_test, item_keeps_the_name_it_was_made_with) {
    load();
    owned<kalo::item> item(root(&context));
    ASSERT_TRUE(item);
    const char* name = item->name();
    unload();

    install_messages({.texts = {{"Hard Disks", "Festplatten"}}});
    load();
    owned<kalo::item> later(root(&context));
    EXPECT_STREQ(later->name(), "Festplatten");
    EXPECT_EQ(item->name(), name);
    EXPECT_STREQ(item->name(), "Hard Disks");
}

TEST_F(translation_test, lookup_failure_during_root_is_logged_to_roots_context) {
    // Any standard exception, an allocation failure as well as a runtime
    // error.
    struct {
        catalog_script script;
        const char* logged;
    } cases[] = {
        {{.get_throws = true, .texts = {}}, "Exception in plugins/comp/comp(29): lookup failed\n"},
        {{.get_runs_out_of_memory = true, .texts = {}}, "Exception in plugins/comp/comp(29): std::bad_alloc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        auto record = install_messages(c.script);
        load();
        recording_context outer;
        recording_context inner;
        comp::context_scope scope(&outer);

        EXPECT_EQ(root(&inner), nullptr);
        EXPECT_EQ(comp::context_scope::current(), &outer);
        EXPECT_EQ(inner.log, std::vector<std::string>{c.logged});
        EXPECT_TRUE(outer.log.empty());
        EXPECT_EQ(record->lookups.size(), 1u);
        unload();
    }
}

}  // namespace
