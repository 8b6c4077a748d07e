#include "ctl/fleet_list.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include "config/broker_list.h"
#include "ctl/battery_alarm.h"
#include "ctl/broker_link.h"
#include "ctl/device_directory.h"
#include "ctl/signals.h"
#include "text/quote.h"

namespace {

constexpr double kLongestWait = 600;

struct ListRequest {
  std::optional<std::set<std::string>> expected;
  double wait_seconds = 0;  // how long to listen for reports; 0: only what the broker holds
};

// What one look at the broker found.
struct FleetView {
  std::map<std::string, DeviceRecord> devices;
  WallClock::time_point listened_from;
  std::string address;
  std::set<std::string> unconfirmed;  // expected devices whose own topics the broker did not confirm
};

struct Row {
  std::string id;  // as received, for comparing; the columns are quoted for the terminal
  std::string shown_id, status, type, failsafe, version, board, address, report;
};

void note(const std::string &line) {
  std::fputs(("teleopctl: " + line + "\n").c_str(), stderr);
}

double wait_value(const std::string &text) {
  double seconds = 0;
  auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (problem != std::errc() || end != text.data() + text.size() || !(seconds > 0) || seconds > kLongestWait)
    throw Failure(Exit::usage, "--wait must be a number of seconds above 0 and at most 600, not '" +
                                   text::quote_outside(text) + "'");
  return seconds;
}

std::string trimmed(const std::string &line) {
  const std::string kept = line.substr(0, line.find('#'));
  const std::size_t first = kept.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return kept.substr(first, kept.find_last_not_of(" \t\r") - first + 1);
}

// One device ID a line; blank lines and what follows # are left out.
std::set<std::string> read_expected(const std::string &path) {
  std::ifstream file(path);
  if (!file)
    throw Failure(Exit::config, "cannot read the expected devices in " + path + ": " + std::strerror(errno));
  std::set<std::string> ids;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    const std::string id = trimmed(line);
    if (id.empty()) continue;
    if (const std::string problem = device_id_problem(id); !problem.empty())
      throw Failure(Exit::config, path + ':' + std::to_string(number).append(": ").append(problem));
    ids.insert(id);
  }
  return ids;
}

ListRequest list_request(const CtlOptions &options) {
  std::vector<std::string> arguments = options.arguments;
  ListRequest request;
  if (const auto file = take_option(arguments, "--expect")) request.expected = read_expected(*file);
  if (const auto wait = take_option(arguments, "--wait")) request.wait_seconds = wait_value(*wait);
  if (!arguments.empty())
    throw Failure(Exit::usage,
                  "usage: teleopctl [OPTIONS] " + options.action + " [--expect FILE] [--wait SECONDS]");
  return request;
}

// What the broker did not confirm, in one line: a cluster node that waits on
// a lost peer holds subscriptions back until it has given the peer up, and
// a listing then answers for what it could see.
void say_unconfirmed(const FleetView &view, const std::vector<std::string> &unanswered, std::size_t asked) {
  std::vector<std::string> wildcards;
  for (const std::string &filter : unanswered)
    if (filter.find('+') != std::string::npos) wildcards.push_back(filter);
  std::string line = "the broker at " + view.address + " did not confirm " +
                     std::to_string(unanswered.size()) + " of " + std::to_string(asked) + " subscriptions";
  if (!wildcards.empty()) {
    line += ", among them ";
    for (const std::string &filter : wildcards)
      line += text::quote_outside(filter) + (&filter == &wildcards.back() ? "" : ", ");
  }
  if (!view.unconfirmed.empty())
    line += "; " + std::to_string(view.unconfirmed.size()) + " expected devices unconfirmed";
  note(line);
}

// The wildcards find what the broker holds for any device. A device's own
// topics are asked for by name as well where it is expected, since a broker
// may deliver retained messages only to a subscription that names the topic.
FleetView look(const Settings &settings, const ListRequest &request) {
  DeviceDirectory directory;
  BrokerLink link(settings, [&directory](const ReceivedMessage &message) { directory.take(message); });
  link.connect();
  std::vector<std::string> filters = {availability_topic("+"), state_topic("+")};
  if (request.wait_seconds > 0) filters.push_back(report_topic("+"));
  for (const std::string &id : request.expected.value_or(std::set<std::string>{})) {
    filters.push_back(availability_topic(id));
    filters.push_back(state_topic(id));
  }
  FleetView view{{}, WallClock::now(), link.address(), {}};
  const std::vector<std::string> unanswered = link.subscribe_answered(filters);
  for (const std::string &filter : unanswered)
    if (const auto topic = classify_topic(filter); topic && topic->device != "+")
      view.unconfirmed.insert(topic->device);
  if (!unanswered.empty()) say_unconfirmed(view, unanswered, filters.size());
  try {
    link.settle();
  } catch (const Failure &failure) {
    if (failure.status() != Exit::unavailable) throw;
    note(std::string(failure.what()) + "; listing what came");
  }
  if (request.wait_seconds > 0)
    wait_stop_signal(std::chrono::milliseconds(static_cast<long long>(request.wait_seconds * 1000)));
  view.devices = directory.all();
  return view;
}

std::string age_text(WallClock::duration age) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s ago", std::max(0.0, std::chrono::duration<double>(age).count()));
  return text;
}

// A report arriving while we listened proves the device's path through the
// broker, whatever a retained availability says; an `online` with no report
// in the time listened is a device that froze or lost its link unnoticed.
std::string status_of(const DeviceRecord &record, bool reported, bool listened) {
  if (record.twin()) return "twin";
  if (reported) return "online";
  if (!record.online) return "-";
  if (!*record.online) return "offline";
  return listened ? "silent" : "online";
}

// The bus voltage of the last report, and the alarm's own words under the
// type's threshold, as watch and the console say it.
std::string bus_text(const DeviceRecord &record, const Settings &settings) {
  const std::string volts = text::quote_outside(record.report->volts) + " V";
  return battery_alarm(settings, record) ? volts + ", battery low" : volts;
}

// IDs and types come from the network: shown so that none can break a line or the terminal.
Row row_of(const std::string &id, const DeviceRecord &record, const FleetView &view, bool listened,
           const Settings &settings) {
  const bool reported = record.report && record.report_at >= view.listened_from;
  const auto shown = [](const std::string &text) { return text.empty() ? "-" : text::quote_outside(text); };
  return {id,
          shown_device_id(id),
          status_of(record, reported, listened),
          record.state ? shown(record.state->type_name) : "-",
          record.state ? (record.state->failsafe ? "engaged" : "driven") : "-",
          record.state ? shown(record.state->version) : "-",
          record.state ? shown(record.state->board_id) : "-",
          record.state ? shown(record.state->board_address) : "-",
          reported ? age_text(WallClock::now() - record.report_at) + ", " + bus_text(record, settings) : "-"};
}

void print_table(const std::vector<Row> &rows) {
  const Row heading{"", "DEVICE", "STATUS", "TYPE", "FAILSAFE", "VERSION", "BOARD", "ADDRESS", "REPORT"};
  const auto widest = [&](std::string Row::*column) {
    std::size_t width = (heading.*column).size();
    for (const Row &row : rows) width = std::max(width, (row.*column).size());
    return width;
  };
  const std::size_t id_width = widest(&Row::shown_id), type_width = widest(&Row::type),
                    version_width = widest(&Row::version), board_width = widest(&Row::board),
                    address_width = widest(&Row::address);
  const auto print = [&](const Row &row) {
    const auto padded = [](std::string text, std::size_t to) {
      return text.append(to - std::min(to, text.size()), ' ');
    };
    const std::string line = padded(row.shown_id, id_width) + "  " + padded(row.status, 7) + "  " +
                             padded(row.type, type_width) + "  " + padded(row.failsafe, 8) + "  " +
                             padded(row.version, version_width) + "  " + padded(row.board, board_width) +
                             "  " + padded(row.address, address_width) + "  " + row.report;
    std::puts(line.c_str());
  };
  print(heading);
  for (const Row &row : rows) print(row);
  std::fflush(stdout);
}

std::string joined(const std::vector<std::string> &ids) {
  std::string text;
  for (const std::string &id : ids) text += (text.empty() ? "" : ", ") + shown_device_id(id);
  return text;
}

std::string board_text(const std::string &board, const std::string &address) {
  return text::quote_outside(board) + " at " + (address.empty() ? "?" : text::quote_outside(address));
}

// A line for each ID whose state came from more than one board while we
// looked, or whose board says that another one uses its ID.
void say_twins(const std::map<std::string, DeviceRecord> &devices) {
  for (const auto &[id, record] : devices) {
    if (record.boards.size() > 1) {
      std::string boards;
      for (const auto &[board, address] : record.boards)
        boards += (boards.empty() ? "" : ", ") + board_text(board, address);
      note(shown_device_id(id) + " is reported by " + std::to_string(record.boards.size()) +
           " boards: " + boards);
    }
    for (const auto &[board, heard_at] : record.clashing)
      note(shown_device_id(id) + ": board " + board_text(board.first, board.second) +
           " says another board uses this ID: both stopped");
  }
}

Exit nothing_seen(const FleetView &view) {
  note("the broker at " + view.address +
       " holds no device's availability or state, or does not let this account read them (a broker "
       "that delivers no retained message to a "
       "wildcard finds them with --expect FILE, or by their reports with --wait 4)");
  return Exit::unknown_device;
}

// Expected devices missing, unconfirmed or unwell, and devices nobody
// expected, each named in one line.
Exit compare(const std::set<std::string> &expected, const std::vector<Row> &rows) {
  std::vector<std::string> missing, unconfirmed, unwell, unknown;
  for (const Row &row : rows) {
    if (row.status == "missing")
      missing.push_back(row.id);
    else if (row.status == "unconfirmed")
      unconfirmed.push_back(row.id);
    else if (!expected.contains(row.id))
      unknown.push_back(row.id);
    else if (row.status != "online")
      unwell.push_back(row.id + " " + row.status);
  }
  if (!missing.empty())
    note(std::to_string(missing.size()) + " of " + std::to_string(expected.size()) +
         " expected devices missing: " + joined(missing));
  if (!unconfirmed.empty())
    note(std::to_string(unconfirmed.size()) +
         " expected devices not seen, their topics unconfirmed: " + joined(unconfirmed));
  if (!unwell.empty())
    note(std::to_string(unwell.size()) + " expected devices not online: " + joined(unwell));
  if (!unknown.empty()) note(std::to_string(unknown.size()) + " devices not expected: " + joined(unknown));
  return missing.empty() && unconfirmed.empty() && unwell.empty() ? Exit::ok : Exit::not_done;
}

// The record that says more of where the device is now: its retained
// state on the node it is connected to, over one a node it left still holds.
int weight(const DeviceRecord &record) {
  return (record.online.value_or(false) ? 2 : 0) + (record.state ? 1 : 0);
}

// Every broker of the list asked in turn: on a cluster each node holds the
// retained state of the devices connected to it only, and with brokers that
// are not joined a device may be on any. One that cannot be asked is said
// in a line; what the others hold still counts.
std::map<std::string, DeviceRecord> look_everywhere(const Settings &settings, const ListRequest &request) {
  std::vector<BrokerAddress> brokers;
  if (const std::string problem = parse_broker_list(settings.broker_host, brokers); !problem.empty())
    throw Failure(Exit::config,
                  "the broker address '" + text::quote_outside(settings.broker_host) + "': " + problem);
  std::map<std::string, DeviceRecord> devices;
  std::size_t asked = 0;
  for (const BrokerAddress &broker : brokers) {
    Settings one = settings;
    one.broker_host = broker_name(broker, settings.broker_port);
    try {
      for (auto &[id, record] : look(one, request).devices)
        if (const auto found = devices.find(id);
            found == devices.end() || weight(record) > weight(found->second))
          devices[id] = std::move(record);
      ++asked;
    } catch (const Failure &failure) {
      if (failure.status() != Exit::unavailable || brokers.size() == 1) throw;
      note("could not ask the broker at " + one.broker_host + ": " + failure.what());
    }
  }
  if (asked == 0) throw Failure(Exit::unavailable, "no broker of the list could be asked");
  return devices;
}

}  // namespace

Exit run_list(const CtlOptions &options) {
  const ListRequest request = list_request(options);
  const FleetView view = look(options.settings, request);
  const bool listened = request.wait_seconds > 0;
  std::vector<Row> rows;
  for (const auto &[id, record] : view.devices) {
    if (record.known() || (record.report && record.report_at >= view.listened_from))
      rows.push_back(row_of(id, record, view, listened, options.settings));
  }
  if (rows.empty() && !request.expected) return nothing_seen(view);
  for (const std::string &id : request.expected.value_or(std::set<std::string>{}))
    if (!std::ranges::any_of(rows, [&](const Row &row) { return row.id == id; }))
      rows.push_back({id, shown_device_id(id), view.unconfirmed.contains(id) ? "unconfirmed" : "missing", "-",
                      "-", "-", "-", "-", "-"});
  std::ranges::sort(rows, {}, &Row::id);
  print_table(rows);
  say_twins(view.devices);
  return request.expected ? compare(*request.expected, rows) : Exit::ok;
}

Exit run_versions(const CtlOptions &options) {
  const ListRequest request = list_request(options);
  const std::map<std::string, DeviceRecord> devices = look_everywhere(options.settings, request);
  std::map<std::string, std::vector<std::string>> by_version;
  std::vector<std::string> unknown;
  for (const auto &[id, record] : devices) {
    if (request.expected && !request.expected->contains(id)) continue;
    if (!record.known()) continue;
    const std::string version = record.state && !record.state->version.empty() ? record.state->version : "-";
    by_version[version].push_back(id);
  }
  // An expected device that no broker knows is counted with no version, so
  // that a check of the lines sees it too.
  for (const std::string &id : request.expected.value_or(std::set<std::string>{})) {
    const auto found = devices.find(id);
    if (found == devices.end() || !found->second.known()) by_version["-"].push_back(id);
    if (found == devices.end() || !found->second.state) unknown.push_back(id);
  }
  if (by_version.empty() && !request.expected) {
    note(
        "no broker of the list holds any device's availability or state, or lets this account read them (a "
        "broker that delivers no retained message to a wildcard finds them with --expect FILE)");
    return Exit::unknown_device;
  }
  for (auto &[version, ids] : by_version) {
    std::ranges::sort(ids);
    std::string line = text::quote_outside(version) + "  " + std::to_string(ids.size()) + " ";
    for (const std::string &id : ids) line += " " + shown_device_id(id);
    std::puts(line.c_str());
  }
  std::fflush(stdout);
  if (unknown.empty()) return Exit::ok;
  note(std::to_string(unknown.size()) + " of " + std::to_string(request.expected->size()) +
       " expected devices with no version known on any broker: " + joined(unknown));
  return Exit::not_done;
}
