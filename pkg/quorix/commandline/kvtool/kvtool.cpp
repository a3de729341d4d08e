/*
 * Builds the hidden kvtool command tree, whose get, put, del and watch commands read, write,
 * delete or follow keys in the key-value store. Each subcommand keeps its flags in a shared
 * record: PreRun validates it together with the positional arguments, and Run hands it to
 * RunCommand. Get, put and del run as a BasicCommand and turn store failures into ErrTqs through
 * outcome. Watch is its own Command that starts one watcher task per key. Output goes through
 * makePrinter, and printFailure decides whether a failed print ends the command; a closed output
 * pipe ends it as a success.
 */
#include "pkg/quorix/commandline/kvtool/kvtool.h"

#include <string>
#include <vector>

#include "pkg/base/chan.h"
#include "pkg/base/mutex.h"
#include "pkg/base/select.h"
#include "pkg/base/task.h"
#include "pkg/logging/logging.h"
#include "pkg/quorix/commandline/clierror/clierror.h"
#include "pkg/quorix/commandline/cliflags/cliflags.h"
#include "pkg/quorix/commandline/command.h"
#include "pkg/quorix/commandline/kvtool/printer.h"

namespace quorix::commandline::kvtool {

namespace {

using Args = std::vector<std::string>;

// Every refusal of the flags and arguments is an ErrParam tool error.
base::Error paramError(std::string text) { return clierror::NewError(clierror::ErrParam, std::move(text)); }

// The first empty key gives the error; an empty list passes.
base::Error emptyKey(const Args& keys) {
  for (const auto& k : keys) {
    if (k.empty()) {
      return paramError("key name must not be empty string");
    }
  }
  return {};
}

// -a/--all, -p/--prefix of get and watch.
struct rangeFlags {
  std::string Prefix;
  bool All = false;

  void Install(cli::FlagSet& fs) {
    fs.BoolVar(&All, "all", 'a', false, "get all keys values");
    fs.StringVar(&Prefix, "prefix", 'p', "", "get keys that match the provided prefix");
  }
  // Exactly one source of keys is allowed: explicit keys, --all, or a non-empty --prefix, so -p ""
  // counts as no prefix. For example, "get -a /k" fails the first check, and "get" with no keys
  // and no flags fails the fourth.
  base::Error Validate(const Args& keys) const {
    if (All && !keys.empty()) {
      return paramError("--all is incompatible with explicitly specified keys");
    }
    if (!Prefix.empty() && !keys.empty()) {
      return paramError("--prefix is incompatible with explicitly specified keys");
    }
    if (All && !Prefix.empty()) {
      return paramError("--all and --prefix cannot be set at the same time");
    }
    if (keys.empty() && !All && Prefix.empty()) {
      return paramError("please, either specify keys or provide --all or --prefix options");
    }
    return emptyKey(keys);
  }
  // The key of a ranged read or watch: the prefix, or every key.
  std::string RangeKey() const { return All ? std::string() : Prefix; }
};

struct GetFlags {
  OutputFlags Output;
  cliflags::KvstoreFlags Kvstore;
  rangeFlags Range;

  // Checks run in the order output, kvstore, range, so when several are wrong the output error is
  // the one reported.
  base::Error Validate(const Args& keys) const {
    if (base::Error e = Output.Validate()) return e;
    if (base::Error e = Kvstore.Validate()) return e;
    return Range.Validate(keys);
  }
};

struct PutFlags {
  cliflags::KvstoreFlags Kvstore;
  uint64_t Generation = 0;
  bool Encode = false;
  bool GenerationGiven = false;  // --generation was on the command line

  // An explicit --generation 0 is refused because runPut treats 0 as "no generation condition".
  // The key checked is args.at(0).
  base::Error Validate(const Args& args) const {
    if (base::Error e = Kvstore.Validate()) return e;
    if (GenerationGiven && Generation == 0) {
      return paramError("generation must be non-zero");
    }
    return emptyKey({args.at(0)});
  }
};

struct DeleteFlags {
  OutputFlags Output;
  cliflags::KvstoreFlags Kvstore;
  std::string Prefix;
  bool DryRun = false;
  bool OutputModified = false;  // an output flag was on the command line

  // Unlike get, del has no --all, and output flags are allowed only with --dry-run, since only a
  // dry run prints anything.
  base::Error Validate(const Args& keys) const {
    if (base::Error e = Output.Validate()) return e;
    if (base::Error e = Kvstore.Validate()) return e;
    if (!Prefix.empty() && !keys.empty()) {
      return paramError("--prefix is incompatible with explicitly specified keys");
    }
    if (keys.empty() && Prefix.empty()) {
      return paramError("please, either specify keys or provide --prefix option");
    }
    if (!DryRun && OutputModified) {
      return paramError("output modifiers may only be specified along with --dry-run");
    }
    return emptyKey(keys);
  }
};

struct WatchFlags {
  OutputFlags Output;
  cliflags::KvstoreFlags Kvstore;
  rangeFlags Range;
  bool Oneshot = false;

  base::Error Validate(const Args& keys) const {
    if (base::Error e = Output.Validate()) return e;
    if (base::Error e = Kvstore.Validate()) return e;
    return Range.Validate(keys);
  }
};

// Stands for "the reader of the output has gone": the command stops and succeeds.
const base::Error& outputClosed() {
  // A single static error that outcome and the watch code recognise with Is.
  static const base::Error e = base::NewError("output closed");
  return e;
}

// What a failed print does: a closed pipe stops quietly, another failed write and (without
// --ignore-errors) a value that does not print end the command; nothing otherwise.
base::Error printFailure(const base::Error& err, bool ignoreErrors) {
  // writeError comes from the printer's writes, and closedPipe marks a reader that has gone away.
  const auto* w = err.As<writeError>();
  if (w != nullptr && w->closedPipe()) {
    return outputClosed();
  }
  logging::Entry().Error(err.text());
  // Any other write failure ends the command even with --ignore-errors. A value that fails to
  // print is logged and skipped only under that flag.
  if (w != nullptr || !ignoreErrors) {
    return clierror::NewError(clierror::ErrSystem, err.text());
  }
  return {};
}

// Stops at the first failure that printFailure does not clear, so the items after it are not
// printed.
base::Error printItems(Printer& p, const std::vector<keyvalue::KeyValue>& kvs, bool ignoreErrors) {
  for (const auto& kv : kvs) {
    if (base::Error e = p.Print(kv)) {
      if (base::Error f = printFailure(e, ignoreErrors)) {
        return f;
      }
    }
  }
  return {};
}

// The exit of get, put and del: store failures are tool errors with code 2 (never restarted).
base::Error outcome(const base::Error& err) {
  // A closed output counts as success.
  if (!err || err.Is(outputClosed())) {
    return {};
  }
  // Tool errors keep their own code, for example ErrParam from encode or ErrSystem from printing.
  if (err.As<clierror::Error>() != nullptr) {
    return err;
  }
  return clierror::NewErrorf(clierror::ErrTqs, "error in the kvstore backend: {}", err);
}

// Reads once per key, in order, or once by prefix, and prints every item through one printer. The
// first failure stops the command, so later keys are not read.
base::Error runGet(CommandEnvironment& env, const GetFlags& f, const Args& keys, cli::Writer& out,
                   base::Clock& clock) {
  const std::unique_ptr<Printer> p = makePrinter(f.Output, out, clock);
  auto readAndPrint = [&](const std::string& key, const keyvalue::Options& opts) -> base::Error {
    base::Result<keyvalue::RangeResult> r = env.Client->Get(env.Ctx, key, opts);
    if (!r) {
      return r.error();
    }
    return printItems(*p, r->Kvs, f.Output.IgnoreErrors);
  };
  if (keys.empty()) {
    // With no keys, Validate has already required --all or --prefix.
    return outcome(readAndPrint(f.Range.RangeKey(), {keyvalue::WithPrefix()}));
  }
  for (const auto& key : keys) {
    if (base::Error e = readAndPrint(key, {})) {
      return outcome(e);
    }
  }
  return {};
}

// args holds the key and the value. Generation 0 adds no condition, and an empty value is stored
// as the empty string without encoding, even with -z.
base::Error runPut(CommandEnvironment& env, const PutFlags& f, const Args& args) {
  const std::string& key = args[0];
  const std::string& text = args[1];
  keyvalue::Options opts;
  if (f.Generation != 0) {
    opts.push_back(keyvalue::WithItemGeneration(f.Generation));
  }
  std::string value;
  if (!text.empty()) {
    if (f.Encode) {
      // encode chooses its encoding by the key's prefix; a text that cannot be encoded is a
      // parameter error, not a store failure.
      base::Result<std::string> v = encode(key, text);
      if (!v) {
        return clierror::NewErrorf(clierror::ErrParam, "failed to encode value: {}", v.error());
      }
      value = std::move(*v);
    } else {
      value = text;
    }
  }
  return outcome(env.Client->Put(env.Ctx, key, value, opts));
}

// With --prefix it reads the matching keys first, then deletes them one at a time, stopping at the
// first failure, which can leave some of them deleted. A dry run prints what was read instead.
// Explicit keys are handled in order, one request each.
base::Error runDelete(CommandEnvironment& env, const DeleteFlags& f, const Args& keys, cli::Writer& out,
                      base::Clock& clock) {
  const std::unique_ptr<Printer> p = makePrinter(f.Output, out, clock);
  if (keys.empty()) {
    base::Result<keyvalue::RangeResult> r = env.Client->Get(env.Ctx, f.Prefix, {keyvalue::WithPrefix()});
    if (!r) {
      return outcome(r.error());
    }
    if (f.DryRun) {
      return outcome(printItems(*p, r->Kvs, f.Output.IgnoreErrors));
    }
    for (const auto& kv : r->Kvs) {
      if (base::Error e = env.Client->Delete(env.Ctx, kv.Key)) {
        return outcome(e);
      }
    }
    return {};
  }
  for (const auto& key : keys) {
    base::Error e;
    if (f.DryRun) {
      // A dry run of an explicit key reads only that exact key, without WithPrefix.
      base::Result<keyvalue::RangeResult> r = env.Client->Get(env.Ctx, key);
      e = r ? printItems(*p, r->Kvs, f.Output.IgnoreErrors) : r.error();
    } else {
      e = env.Client->Delete(env.Ctx, key);
    }
    if (e) {
      return outcome(e);
    }
  }
  return {};
}

// Watches of one key (or prefix) each, printed as their events arrive. With --oneshot the first
// event of any key ends the command.
class watchCommand final : public Command {
 public:
  // flags_, out_ and clock_ are held by reference, so they must outlive the command; newWatchCmd
  // keeps the command on its Run's stack.
  watchCommand(Args keys, const WatchFlags& flags, cli::Writer& out, base::Clock& clock)
      : args_(std::move(keys)), flags_(flags), out_(out), clock_(clock) {}
  // Waits for the run task, which uses this object's members, so that the task never outlives the
  // object.
  ~watchCommand() override {
    base::MutexLock lk(mu_);
    task_.Join();
  }

  base::Chan<base::Error> Result() override {
    base::MutexLock lk(mu_);
    return resultch_;
  }

  // Each attempt gets a new one-slot channel, and Result returns the current one, so an earlier
  // attempt's result is not read as this attempt's.
  base::Error Start(const CommandEnvironment& env) override {
    base::MutexLock lk(mu_);
    task_.Join();  // the run of an earlier attempt has sent its result
    resultch_ = base::Chan<base::Error>(1);
    task_.Start([this, env, ch = resultch_] { ch.Send(run(env)); });
    return {};
  }

 private:
  // Without keys it runs a single prefix watch. With keys it starts one task per key on a shared
  // child context; the first task to finish sets the result, and under --oneshot or a closed
  // output that task also cancels the rest. For example, with "watch -o /a /b", an event on /b
  // yields success and cancels /a, whose later ctx.Err() is ignored by call_once.
  base::Error run(const CommandEnvironment& env) {
    const std::unique_ptr<Printer> p = makePrinter(flags_.Output, out_, clock_);
    // The child context lets the key tasks stop each other without ending env.Ctx.
    auto [ctx, cancel] = base::WithCancel(env.Ctx);
    if (args_.empty()) {
      const base::Error e = watchKey(ctx, env, *p, flags_.Range.RangeKey(), {keyvalue::WithPrefix()});
      cancel();
      return e.Is(outputClosed()) ? base::Error() : e;
    }
    std::once_flag once;
    base::Error result;
    std::vector<base::Task> tasks;
    tasks.reserve(args_.size());
    for (const auto& key : args_) {
      // ctx and cancel are copied into each task. p, once, result and env are referenced, which
      // holds because every task is joined before run returns.
      tasks.emplace_back([&, key, ctx = ctx, cancel = cancel] {
        const base::Error e = watchKey(ctx, env, *p, key, {});
        std::call_once(once, [&] { result = e; });
        if (flags_.Oneshot || e.Is(outputClosed())) {
          cancel();
        }
      });
    }
    for (auto& t : tasks) {
      t.Join();
    }
    cancel();
    return result.Is(outputClosed()) ? base::Error() : result;
  }

  // Receives events until the context ends, the channel closes, an error event arrives or printing
  // fails; with --oneshot it returns after the first event. Closer closes the watcher on every
  // return path.
  base::Error watchKey(const base::Context& ctx, const CommandEnvironment& env, Printer& p, const std::string& key,
                       const keyvalue::Options& opts) {
    const std::unique_ptr<keyvalue::Watcher> w = env.Client->NewWatcher(ctx);
    struct Closer {
      keyvalue::Watcher& w;
      ~Closer() { w.Close(); }
    } closer{*w};
    const base::Chan<keyvalue::KeyWatchEvent> events = w->Watch(key, opts);
    for (;;) {
      base::Received<keyvalue::KeyWatchEvent> r = events.Receive(ctx);
      // An event that arrives as the watch is cancelled (the failure a cancelled watch reports)
      // is not printed.
      if (r.status == base::Received<keyvalue::KeyWatchEvent>::kDone || ctx.IsDone()) {
        // Returns the context's error, both for the parent's SIGINT or SIGTERM and for a cancel by
        // another key's task.
        return ctx.Err();
      }
      if (r.status == base::Received<keyvalue::KeyWatchEvent>::kClosed) {
        return clierror::NewErrorf(clierror::ErrTqs, "watch of {} ended", key);
      }
      const keyvalue::KeyWatchEvent& ev = *r.value;
      if (base::Error e = p.PrintWatchEvent(ev)) {
        if (base::Error f = printFailure(e, flags_.Output.IgnoreErrors)) {
          return f;
        }
      }
      // An error event is printed first and then ends this watch with ErrTqs.
      if (ev.Type == keyvalue::WatchError) {
        return clierror::NewError(clierror::ErrTqs, ev.Error.text());
      }
      if (flags_.Oneshot) {
        return {};
      }
    }
  }

  const Args args_;
  const WatchFlags& flags_;
  cli::Writer& out_;
  base::Clock& clock_;
  base::Mutex mu_;
  base::Chan<base::Error> resultch_ GUARDED_BY(mu_){1};
  base::Task task_ GUARDED_BY(mu_);
};

// The flag record is shared by the flags, PreRun and Run, so the parsed values that PreRun
// validated are the ones Run uses.
std::unique_ptr<cli::Command> newGetCmd(const Options& opts) {
  auto f = std::make_shared<GetFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "get <key[ key...]|--prefix <string>|--all>";
  cmd->Args = cli::ArbitraryArgs();  // the keys, checked with the flags
  cmd->Short = "Get keys and their values";
  cmd->Example =
      "  # Get the values and metadata of the keys \"/first/key\" and \"/second/key\"\n"
      "  quorix kvtool get /first/key /second/key\n"
      "\n"
      "  # Get the values and metadata of all keys starting with the prefix \"/several/keys\"\n"
      "  quorix kvtool get --prefix /several/keys\n"
      "\n"
      "  # Get the values and metadata of all keys\n"
      "  quorix kvtool get --all\n"
      "\n"
      "  # Get the decoded values of the quorix keys\n"
      "  quorix kvtool get -p /ha/quorix -z";
  f->Output.Install(cmd->Flags());
  f->Kvstore.Install(cmd->Flags());
  f->Range.Install(cmd->Flags());
  cmd->PreRun = [f](cli::Command&, const Args& args) { return f->Validate(args); };
  cmd->Run = [f, opts](cli::Command& c, const Args& args) {
    cli::Writer& out = c.Out();
    std::shared_ptr<BasicCommand> run = NewBasicCommand(
        [f, args, &out, clock = opts.Clock](CommandEnvironment& env) { return runGet(env, *f, args, out, *clock); });
    return RunCommand(*run, f->Kvstore, opts.Runner);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newPutCmd(const Options& opts) {
  auto f = std::make_shared<PutFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "put <key> <value>";
  cmd->Short = "Create a key or set its value";
  cmd->Example =
      "  # Store the string \"some_value\" into the key \"/some/key\"\n"
      "  quorix kvtool put /some/key some_value";
  cmd->Args = cli::ExactArgs(2);
  f->Kvstore.Install(cmd->Flags());
  cmd->Flags().Uint64Var(&f->Generation, "generation", 'g', 0,
                         "require the specified kvstore generation for the existing key");
  cmd->Flags().BoolVar(&f->Encode, "encode", 'z', false, "encode values depending on key prefixes");
  cmd->PreRun = [f](cli::Command& c, const Args& args) {
    // Changed distinguishes an explicit --generation 0 from the default 0.
    f->GenerationGiven = c.Changed("generation");
    return f->Validate(args);
  };
  cmd->Run = [f, opts](cli::Command&, const Args& args) {
    std::shared_ptr<BasicCommand> run =
        NewBasicCommand([f, args](CommandEnvironment& env) { return runPut(env, *f, args); });
    return RunCommand(*run, f->Kvstore, opts.Runner);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newDeleteCmd(const Options& opts) {
  auto f = std::make_shared<DeleteFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "del <key[ key...]|--prefix <string>>";
  cmd->Args = cli::ArbitraryArgs();  // the keys, checked with the flags
  cmd->Aliases = {"delete"};
  cmd->Short = "Delete keys";
  cmd->Example =
      "  # Delete the keys \"/first/key\" and \"/second/key\"\n"
      "  quorix kvtool del /first/key /second/key\n"
      "\n"
      "  # Delete all keys starting with the prefix \"/several/keys\"\n"
      "  quorix kvtool del --prefix /several/keys";
  cmd->Flags().StringVar(&f->Prefix, "prefix", 'p', "", "delete all keys that match the provided prefix");
  cmd->Flags().BoolVar(&f->DryRun, "dry-run", 'd', false,
                       "print the keys to be deleted without actually deleting them");
  f->Output.Install(cmd->Flags());
  f->Kvstore.Install(cmd->Flags());
  cmd->PreRun = [f](cli::Command& c, const Args& args) {
    // Whether any output flag was given is read from the command here, before Validate uses it.
    f->OutputModified = OutputFlags::Modified(c);
    return f->Validate(args);
  };
  cmd->Run = [f, opts](cli::Command& c, const Args& args) {
    cli::Writer& out = c.Out();
    std::shared_ptr<BasicCommand> run = NewBasicCommand(
        [f, args, &out, clock = opts.Clock](CommandEnvironment& env) { return runDelete(env, *f, args, out, *clock); });
    return RunCommand(*run, f->Kvstore, opts.Runner);
  };
  return cmd;
}

std::unique_ptr<cli::Command> newWatchCmd(const Options& opts) {
  auto f = std::make_shared<WatchFlags>();
  auto cmd = std::make_unique<cli::Command>();
  cmd->Use = "watch <key[ key...]|--prefix <string>|--all>";
  cmd->Args = cli::ArbitraryArgs();  // the keys, checked with the flags
  cmd->Short = "Watch for changes in keys";
  cmd->Example =
      "  # Watch for the events of the keys \"/first/key\" and \"/second/key\"\n"
      "  quorix kvtool watch /first/key /second/key\n"
      "\n"
      "  # Watch for the events of all keys starting with the prefix \"/several/keys\"\n"
      "  quorix kvtool watch --prefix /several/keys\n"
      "\n"
      "  # Watch for the events of all keys\n"
      "  quorix kvtool watch --all";
  f->Output.Install(cmd->Flags());
  f->Kvstore.Install(cmd->Flags());
  f->Range.Install(cmd->Flags());
  cmd->Flags().BoolVar(&f->Oneshot, "oneshot", 'o', false, "exit after the first event is received");
  cmd->PreRun = [f](cli::Command&, const Args& args) { return f->Validate(args); };
  cmd->Run = [f, opts](cli::Command& c, const Args& args) {
    // The command lives on this stack, and its destructor joins its task when Run returns.
    watchCommand run(args, *f, c.Out(), *opts.Clock);
    return RunCommand(run, f->Kvstore, opts.Runner);
  };
  return cmd;
}

}  // namespace

// opts' Runner runs every subcommand, and its Clock feeds the printers of get, del and watch.
std::unique_ptr<cli::Command> NewRootCmd(const Options& opts) {
  auto root = std::make_unique<cli::Command>();
  root->Use = "kvtool";
  root->Short = "Key-value store manipulation tool";
  root->Hidden = true;
  root->AddCommand(newGetCmd(opts));
  root->AddCommand(newPutCmd(opts));
  root->AddCommand(newDeleteCmd(opts));
  root->AddCommand(newWatchCmd(opts));
  return root;
}

}  // namespace quorix::commandline::kvtool
