// get-config, set-config and get-config-local.
#include <memory>
#include <set>

#include "cmd/quorix/compat/commands.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/runner.h"
#include "pkg/quorix/config/global/global.h"
#include "pkg/quorix/config/local/local.h"

namespace quorix::compat {

namespace clierror = commandline::clierror;
namespace global = config::global;

void ConfigGetFlags::Install(cli::FlagSet& fs) {
  Output.Install(fs);
  Kvstore.Install(fs);
}

base::Error ConfigGetFlags::Validate() const {
  if (base::Error e = Output.Validate()) return e;
  return Kvstore.Validate();
}

void ConfigSetFlags::Install(cli::FlagSet& fs) { Kvstore.Install(fs); }

base::Error ConfigSetFlags::Validate() const { return Kvstore.Validate(); }

namespace {

base::Error configGet(commandline::CommandEnvironment& env, const ConfigGetFlags& flags, cli::Writer& out) {
  base::Result<global::Config> conf = global::Load(env.Ctx, *env.Client);
  if (!conf) {
    return commandline::HandleKVError(conf.error());
  }
  const base::Result<std::string> text =
      flags.Output.XML ? conf->ToXML() : (flags.Output.JSON ? conf->ToJSON() : conf->ToString());
  if (!text) {
    return systemError(text.error());
  }
  print(out, *text + "\n");
  return {};
}

// Applies the parameters in the order of the parameter table, then the names that are no
// parameter (which fail), so that the error reported does not depend on how they were given.
// Each is applied under the caller's spelling, which the messages quote; a number refused is
// followed by a line that says what the parameter takes. The parameters applied go into given.
base::Error applyInOrder(global::Config& conf, const ConfigSetFlags& flags, std::set<global::Param>& given) {
  std::map<std::string, std::string> rest = flags.Variables;
  auto apply = [&](const std::string& name, const std::string& value) {
    auto spelling = flags.Spellings.find(name);
    return conf.Apply({{spelling != flags.Spellings.end() ? spelling->second : name, value}});
  };
  for (uint32_t p = 0; p < global::kParamCount; ++p) {
    const auto param = static_cast<global::Param>(p);
    auto it = rest.find(std::string(global::String(param)));
    if (it == rest.end()) continue;
    if (base::Error e = apply(it->first, it->second)) {
      const std::string_view takes = global::Takes(param);
      return takes.empty() ? e : base::Errorf("{}\n{} takes {}", e, global::String(param), takes);
    }
    given.insert(param);
    rest.erase(it);
  }
  for (const auto& [name, value] : rest) {
    if (base::Error e = apply(name, value)) return e;
  }
  return {};
}

base::Error configSet(commandline::CommandEnvironment& env, const ConfigSetFlags& flags) {
  base::Result<global::Config> conf = global::Load(env.Ctx, *env.Client);
  if (!conf) {
    return commandline::HandleKVError(conf.error());
  }
  std::set<global::Param> given;
  if (base::Error e = applyInOrder(*conf, flags, given)) {
    return systemError(e);
  }
  // Only the values given are checked against what the cluster can carry.
  base::Error err = global::Store(env.Ctx, *env.Client, *conf, given);
  // Before the first join no store could take the value: a general failure, not the store's.
  if (const auto* refused = err.As<global::InsufficientCapabilities>(); refused != nullptr && refused->NoNodes()) {
    return systemError(err);
  }
  return commandline::HandleKVError(err);
}

}  // namespace

void addConfigCommands(cli::Command& root, const RootOptions& opts) {
  {
    auto flags = std::make_shared<ConfigGetFlags>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "get-config";
    cmd->Short = "Get global configuration";
    flags->Install(cmd->Flags());
    cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>&) { return flags->Validate(); };
    cmd->Run = [flags, opts](cli::Command& c, const std::vector<std::string>&) {
      cli::Writer& out = c.Out();
      return runBody(opts, flags->Kvstore,
                     [flags, &out](commandline::CommandEnvironment& env) { return configGet(env, *flags, out); });
    };
    root.AddCommand(std::move(cmd));
  }
  {
    auto flags = std::make_shared<ConfigSetFlags>();
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "set-config key=value [key=value...]";
    cmd->Short = "Set global configuration data from command line";
    cmd->Example =
        "  # Set the watchdog timeout to 30 seconds and the lockout threshold to 2\n"
        "  quorix set-config WATCHDOG_TIMEOUT=30 LOCKOUT_THRESHOLD=2";
    cmd->Args = cli::MinimumNArgs(1);
    flags->Install(cmd->Flags());
    // The record's Validate would check nothing more.
    cmd->PreRun = [flags](cli::Command&, const std::vector<std::string>& args) -> base::Error {
      flags->Variables.clear();
      flags->Spellings.clear();
      for (const std::string& arg : args) {
        const size_t eq = arg.find('=');
        if (eq == std::string::npos) {
          return clierror::NewErrorf(clierror::ErrParam, "invalid command line syntax for a config parameter {}",
                                     base::Quote(arg));
        }
        // Names in any letter case are one parameter: the last value given wins, and its name as
        // written is the one the messages quote.
        const std::string name = arg.substr(0, eq);
        flags->Variables[base::ToUpper(name)] = arg.substr(eq + 1);
        flags->Spellings[base::ToUpper(name)] = name;
      }
      return {};
    };
    cmd->Run = [flags, opts](cli::Command&, const std::vector<std::string>&) {
      return runBody(opts, flags->Kvstore,
                     [flags](commandline::CommandEnvironment& env) { return configSet(env, *flags); });
    };
    root.AddCommand(std::move(cmd));
  }
  {
    auto cmd = std::make_unique<cli::Command>();
    cmd->Use = "get-config-local";
    cmd->Aliases = {"get-local-config"};
    cmd->Short = "Get local configuration";
    cmd->Run = [path = opts.Runner.ConfigPath](cli::Command& c, const std::vector<std::string>&) -> base::Error {
      base::Result<config::local::StoredConfig> conf = config::local::NewFromFileRaw(path);
      if (!conf) {
        return systemError(conf.error());
      }
      const std::string cluster = conf->Backend ? conf->Backend->ClusterId() : "";
      print(c.Out(), "CLUSTER_NAME=" + cluster + "\nLOG_LEVEL=" + conf->DaemonLogLevelRaw + "\n");
      return {};
    };
    root.AddCommand(std::move(cmd));
  }
}

}  // namespace quorix::compat
