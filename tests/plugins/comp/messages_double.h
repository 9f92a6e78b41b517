// A message facet whose every answer is scripted, for the translation
// tests: what it was asked is kept in a record that outlives the facet.
#pragma once

#include <locale>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace kalo_test {

// What a test_messages facet was asked, kept beyond the facet's life.
struct catalog_record {
    std::vector<std::string> opened;  // catalog names passed to open
    // Of the locale passed with each name: its message facet and its name
    // (kept instead of the locale, which would keep the facet alive).
    std::vector<const std::messages<char>*> open_locale_facets;
    std::vector<std::string> open_locale_names;
    struct lookup {
        std::messages_base::catalog catalog;
        int set;
        int id;
        std::string text;
    };
    std::vector<lookup> lookups;
    std::vector<std::messages_base::catalog> closed;
    bool destroyed = false;
};

struct catalog_script {
    std::messages_base::catalog open_result = 5;
    bool open_throws = false;              // open raises std::runtime_error
    bool open_raises_logic_error = false;  // open raises std::invalid_argument
    bool open_runs_out_of_memory = false;  // open raises std::bad_alloc
    bool get_throws = false;
    bool get_runs_out_of_memory = false;  // get raises std::bad_alloc
    bool close_throws = false;
    std::map<std::string, std::string> texts;  // get's answers; others give the default
};

class test_messages : public std::messages<char> {
public:
    test_messages(std::shared_ptr<catalog_record> record, catalog_script script)
        : record_(std::move(record)), script_(std::move(script)) {}
    ~test_messages() override { record_->destroyed = true; }

protected:
    catalog do_open(const std::string& name, const std::locale& locale) const override {
        record_->opened.push_back(name);
        record_->open_locale_facets.push_back(&std::use_facet<std::messages<char>>(locale));
        record_->open_locale_names.push_back(locale.name());
        if (script_.open_throws) throw std::runtime_error("catalog unavailable");
        if (script_.open_raises_logic_error) throw std::invalid_argument("catalog name");
        if (script_.open_runs_out_of_memory) throw std::bad_alloc();
        return script_.open_result;
    }
    std::string do_get(catalog c, int set, int id, const std::string& text) const override {
        record_->lookups.push_back({c, set, id, text});
        if (script_.get_throws) throw std::runtime_error("lookup failed");
        if (script_.get_runs_out_of_memory) throw std::bad_alloc();
        const auto found = script_.texts.find(text);
        return found == script_.texts.end() ? text : found->second;
    }
    void do_close(catalog c) const override {
        record_->closed.push_back(c);
        if (script_.close_throws) throw std::runtime_error("catalog cannot close");
    }

private:
    std::shared_ptr<catalog_record> record_;
    catalog_script script_;
};

// Makes a facet with this script part of the global locale; the returned
// record outlives it.
inline std::shared_ptr<catalog_record> install_messages(catalog_script script) {
    auto record = std::make_shared<catalog_record>();
    std::locale::global(std::locale(std::locale::classic(), new test_messages(record, std::move(script))));
    return record;
}

}  // namespace kalo_test
