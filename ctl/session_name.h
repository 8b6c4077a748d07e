// Who drives from a console's page, as the claims name it to the others: the
// name given at sign-in, or else the kind of device the browser runs on, so
// that two phones on one console are told apart.
#pragma once

#include <string>
#include <string_view>

// A name given at sign-in as the claims carry it: its plain characters (no
// control or bidirectional ones, which could make it pass for another), up to
// the first that is not, trimmed, at most 32 bytes.
std::string given_name(std::string_view text);

// "Android phone", "iPhone", "Windows PC" and the like from a User-Agent
// header; empty when it tells nothing.
std::string browser_device(std::string_view user_agent);
