#include <algorithm>
#include <cctype>

#include "database.h"

namespace halyard::station::db {

namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// A URL's scheme: a letter, then letters, digits, '+', '-' or '.' (RFC 3986). A path with a
// colon after a slash (./a:b) is no scheme.
bool IsScheme(const std::string& text) {
    if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
    }
    return std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

}  // namespace

std::optional<DatabaseUrl> DatabaseUrl::Parse(const std::string& text, std::string& error) {
    DatabaseUrl url;
    url.text = text;
    if (StartsWith(text, "postgresql://") || StartsWith(text, "postgres://")) {
        url.kind = Kind::Postgresql;
        url.target = text;
        return url;
    }
    url.kind = Kind::Sqlite;
    if (StartsWith(text, "sqlite:")) {
        url.target = text.substr(std::string("sqlite:").size());
        // sqlite:///abs/path and sqlite://rel are read as the path after the slashes' scheme
        if (StartsWith(url.target, "//")) {
            url.target = url.target.substr(2);
        }
    } else if (const size_t colon = text.find(':');
               colon != std::string::npos && IsScheme(text.substr(0, colon))) {
        // mysql://..., odbc:units: a database of another kind, not a file named so.
        error = "'" + text.substr(0, colon) +
                "' is not a database this station can use: give a file path, sqlite:PATH or "
                "postgresql://...";
        return std::nullopt;
    } else {
        url.target = text;
    }
    if (url.target.empty()) {
        error = "'" + text + "' names no database file";
        return std::nullopt;
    }
    return url;
}

std::string DatabaseUrl::Shown() const {
    if (kind != Kind::Postgresql) {
        return text;
    }
    std::string shown = text;
    // postgresql://user:password@host/...: the password is between the first ':' after the
    // scheme and the '@' that ends the user information.
    const size_t start = shown.find("://") + 3;
    const size_t at = shown.find('@', start);
    const size_t slash = shown.find('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const size_t colon = shown.find(':', start);
        if (colon != std::string::npos && colon < at) {
            shown.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // ... or a parameter: ?password=...&
    const size_t param = shown.find(
        "password=", shown.find('?') == std::string::npos ? shown.size() : shown.find('?'));
    if (param != std::string::npos) {
        const size_t value = param + std::string("password=").size();
        const size_t end = shown.find('&', value);
        shown.replace(value, end == std::string::npos ? std::string::npos : end - value, "***");
    }
    return shown;
}

}  // namespace halyard::station::db
