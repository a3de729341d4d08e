/*
 * Defines the tool's shared flag groups: each Install registers flags on a FlagSet, and each
 * Validate later checks the parsed values and returns usage errors with exit code 4. A static
 * initializer adds completion functions to the bash registry for color values, node ids and node
 * addresses. The node id and address functions read the tool's own stat output as JSON.
 * ValidateName refuses control characters and invalid UTF-8 in names.
 */
#include "pkg/quorix/commandline/cliflags/cliflags.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/keyvalue/config/backend.h"
#include "pkg/quorix/commandline/bashcomp/bashcomp.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/proto/names.h"

namespace quorix::commandline::cliflags {

const std::vector<std::string> validColorWhen = {"auto", "never", "always"};

namespace {

// Offers the lines that "quorix stat -j" gives through the jq filter.
std::string statWordsBody(const std::string& filter) {
  // A failing stat call offers nothing and returns 0, so completion never prints errors; offered
  // words are prefix-filtered and quoted with %q.
  return "\tlocal out w\n"
         "\tCOMPREPLY=()\n"
         "\tout=$(command quorix stat -j 2>/dev/null) || return 0\n"
         "\twhile IFS= read -r w; do\n"
         "\t\t[[ $w == \"$cur\"* ]] && COMPREPLY+=(\"$(printf '%q' \"$w\")\")\n"
         "\tdone < <(jq -M -c -r '" + filter + "' <<<\"$out\" 2>/dev/null)";
}

// Runs while this file's statics initialize, before main, so the functions exist before any
// completion script is printed.
const bool registered = [] {
  bashcomp::Add(kColorWhenFunc,
                "\tlocal w\n"
                "\tCOMPREPLY=()\n"
                "\tfor w in " + base::Join(validColorWhen, " ") + "; do\n"
                "\t\t[[ $w == \"$cur\"* ]] && COMPREPLY+=(\"$w\")\n"
                "\tdone");
  bashcomp::Add(kNodeIdsFunc, statWordsBody(".status.nodes | keys[]"));
  bashcomp::Add(kNodeIpsFunc, statWordsBody(".status.nodes[] | .address // empty"));
  return true;
}();

base::Error paramError(std::string text) { return clierror::NewError(clierror::ErrParam, std::move(text)); }

// A text flag that refuses the empty text: an empty node id (a script's unset variable) names no
// node, and must never stand for the local one.
class nodeIdValue : public cli::Value {
 public:
  // Clears the target so an empty NodeId can only mean the flag was not given, since Set refuses
  // empty text.
  explicit nodeIdValue(std::string* p) : p_(p) { p_->clear(); }
  base::Error Set(std::string_view text) override {
    if (text.empty()) return base::NewError("a node id must not be empty");
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string_view Type() const override { return "string"; }
  bool IsZero() const override { return p_->empty(); }
  bool QuoteDefault() const override { return true; }

 private:
  std::string* p_;
};

}  // namespace

void GlobalFlags::Install(cli::FlagSet& fs) {
  fs.BoolVar(&Quiet, "quiet", 'q', false, "disable printing of messages to the console");
  fs.UintVar(&Verbose, "verbose", 'v', 2, "set the output verbosity");
}

void KvstoreFlags::Install(cli::FlagSet& fs) {
  (void)registered;
  fs.StringVar(&ClusterName, "cluster", 'c', "", "the name of the cluster to operate on");
  fs.SetCompletion("cluster", bashcomp::kClusterNamesFunc);
  // Kept to tell whether --cluster was given at all, so an explicit empty value is refused too.
  cluster_ = fs.Lookup("cluster");
  fs.Uint32Var(&Timeout, "kvstore-timeout", 0, 30,
               "initial key-value store connection timeout; possible values are: 0 - infinite "
               "timeout, >0 - timeout in seconds");
}

base::Error KvstoreFlags::Validate() const {
  // The storage library reads the cluster's file by that name: "../x" would be another file, and
  // an empty value (an unset variable in a script) would silently mean the configured cluster.
  const bool given = cluster_ != nullptr ? cluster_->Changed : !ClusterName.empty();
  if (given && !keyvalue::config::IsClusterFileName(ClusterName)) {
    return paramError(fmt::format("invalid value {} for --cluster: a cluster name is the name of a file in {}",
                                  base::Quote(ClusterName), keyvalue::config::kFendrakeClustersDir));
  }
  return {};
}

void RequestFlags::Install(cli::FlagSet& fs) {
  fs.Int32Var(&MasterTimeout, "master-timeout", 0, 30,
              "timeout to wait for a response from the master instance of quorix; possible values "
              "are: -1 - do not wait for response, 0 - infinite timeout, >0 - timeout in seconds");
  Kvstore.Install(fs);
}

base::Error RequestFlags::Validate() const {
  // -1 (do not wait) is the lowest allowed value.
  if (MasterTimeout < -1) {
    return clierror::NewErrorf(clierror::ErrParam, "invalid value for --master-timeout: {}", MasterTimeout);
  }
  return Kvstore.Validate();
}

void NodeAddressFlags::Install(cli::FlagSet& fs) {
  fs.Var(std::make_unique<nodeIdValue>(&NodeId), "node-id", 'N',
         "perform action for the node with the specified identifier");
  fs.SetCompletion("node-id", kNodeIdsFunc);
  fs.IPVar(&NodeIP, "node-ip", 'n', "perform action for the node with the specified IP address");
  fs.SetCompletion("node-ip", kNodeIpsFunc);
}

base::Error NodeAddressFlags::Validate() const {
  if (!NodeId.empty() && NodeIP) {
    return paramError("only one of --node-id or --node-ip flags could be specified at the same time");
  }
  // An empty node id passes this check trivially.
  return ValidateName("--node-id", NodeId);
}

base::Error ValidateName(std::string_view argument, std::string_view value) {
  if (proto::HasControlCharacter(value)) {
    return paramError(
        fmt::format("invalid value {} for {}: control characters are not allowed", base::Quote(value), argument));
  }
  // The store's encoding would replace each invalid byte: the master would register another name.
  for (std::string_view rest = value; !rest.empty();) {
    const base::DecodedRune r = base::DecodeRune(rest);
    if (r.rune == base::kRuneError && r.size == 1) {
      return paramError(fmt::format("invalid value {} for {}: not valid UTF-8", base::Quote(value), argument));
    }
    rest.remove_prefix(r.size);
  }
  return {};
}

void OutputFlags::Install(cli::FlagSet& fs) {
  fs.BoolVar(&XML, "xml", 'X', false, "print data in XML format");
  // Hidden from help but still settable, and still checked against --json.
  fs.MarkHidden("xml");
  fs.BoolVar(&JSON, "json", 'j', false, "print data in JSON format");
}

base::Error OutputFlags::Validate() const {
  if (XML && JSON) {
    return paramError("only a single output format may be selected");
  }
  return {};
}

void ColorFlags::Install(cli::FlagSet& fs) {
  (void)registered;
  fs.StringVar(&When, "color", 0, "auto",
               "set colored output behavior, possible values are: " + base::FormatList(validColorWhen));
  fs.SetCompletion("color", kColorWhenFunc);
}

base::Error ColorFlags::Validate() const {
  // An exact, case-sensitive match: "Always" is refused.
  if (std::find(validColorWhen.begin(), validColorWhen.end(), When) == validColorWhen.end()) {
    return clierror::NewErrorf(clierror::ErrParam, "invalid --color value {}; possible values are: {}",
                               base::Quote(When), base::FormatList(validColorWhen));
  }
  return {};
}

}  // namespace quorix::commandline::cliflags
