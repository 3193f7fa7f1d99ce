// vantorial-cli provider add|list|delete and analyze: the window's workspace and
// Analyze command without a window, on the same data folder and log store
// ($XDG_DATA_HOME/Vantorial), so that what one does the other sees.
#include "analysis/analysis_run.hpp"
#include "analysis/template_folder.hpp"
#include "cli/cli_context.hpp"
#include "cli/command_registry.hpp"
#include "logs/ascii.hpp"
#include "logs/canonical.hpp"
#include "logs/error.hpp"
#include "logs/escape.hpp"
#include "sources/amazon/amazon_source.hpp"
#include "workspace/date_format.hpp"
#include "workspace/private_file.hpp"
#include "workspace/provider_commands.hpp"
#include "workspace/store_folders.hpp"
#include "workspace/workspace_session.hpp"

#include <csignal>
#include <filesystem>
#include <iostream>

namespace vantorial::cli {
namespace {

namespace fs = std::filesystem;
using workspace::TreeNode;

const workspace::PatternDateFormat kIsoDates("yyyy-MM-dd");

// The workspace for one command: opened at the start, saved by close().
class Workspace {
public:
    Workspace() : session_(kIsoDates) {
        session_.open(workspace::DataFolder(), workspace::NowDateTime());
        workspace::ApplyServiceSettings(session_.settings());
        for (const std::string& p : session_.problems()) std::cerr << "vantorial-cli: " << logs::EscapeName(p) << '\n';
        if (session_.workspaceLoadFailed())
            throw Error("the workspace did not load, so it is left as it is; see the message above");
    }
    workspace::WorkspaceSession& session() { return session_; }
    workspace::WorkspaceTree& tree() { return session_.tree(); }

    TreeNode* provider(const std::string& name) {
        for (const auto& p : tree().topLevel())
            if (p->data.Subject == name) return p.get();
        return nullptr;
    }
    //! The endpoint named by its title ("site (DFW)", as listed) or its name, of `region` when
    //! one is given; a name that several endpoints share (a container in two regions) must be
    //! told apart by the title or the region.
    TreeNode* endpoint(const std::string& providerName, const std::string& name, const std::string& region = {}) {
        TreeNode* p = provider(providerName);
        if (!p) throw Error("no provider named \"" + providerName + "\" (see vantorial-cli provider list)");
        std::vector<TreeNode*> found;
        for (const auto& e : p->children()) {
            if (!region.empty() && !logs::EqualsNoCase(workspace::EndpointRegion(*e), region)) continue;
            if (workspace::EndpointTitle(*e) == name) return e.get();
            if (e->data.Subject == name) found.push_back(e.get());
        }
        if (found.size() == 1) return found.front();
        if (found.empty())
            throw Error("no endpoint named \"" + name + "\"" +
                        (region.empty() ? "" : " in the region \"" + region + "\"") + " under \"" + providerName +
                        "\" (see vantorial-cli provider list)");
        std::string titles;
        for (const TreeNode* e : found) titles += (titles.empty() ? "" : ", ") + workspace::EndpointTitle(*e);
        throw Error("\"" + name + "\" names " + std::to_string(found.size()) + " endpoints under \"" + providerName +
                    "\" (" + titles + "): name one as listed, or give --region");
    }
    //! Saves; every error is told and makes the command fail.
    void close() {
        bool failed = false;
        for (const std::string& e : session_.close()) {
            std::cerr << "vantorial-cli: " << logs::EscapeName(e) << '\n';
            failed = true;
        }
        if (failed) throw ExitFailure{};
    }

private:
    workspace::WorkspaceSession session_;
};

std::string kindOf(const TreeNode& e) {
    if (e.data.isLocalFolder()) return "local folder " + e.data.Folder;
    return e.data.Folder;  // a cloud endpoint's region or kind
}

// The report template beside the program or in the build tree above it; empty when none.
std::string templateFolder() {
    try {
        return analysis::FindTemplateFolder();
    } catch (const Error&) {
        return {};
    }
}

// Names and paths come from the user or a remote service: each is printed escaped,
// so that a tab or line feed in one cannot split a line, nor an ESC reach the terminal.
void printEndpoints(const TreeNode& p) {
    for (const auto& e : p.children())
        std::cout << logs::EscapeName(p.data.Subject) << '/' << logs::EscapeName(workspace::EndpointTitle(*e)) << '\t'
                  << logs::EscapeName(kindOf(*e)) << '\t' << kIsoDates.format(e->data.CreationTime) << '\t'
                  << kIsoDates.format(e->data.LastModificationTime) << '\n';
}

// What the endpoint listing looked at and found (its last status), so that
// finding nothing is told; the endpoints themselves go to standard output.
void tellLoaded(const CliContext& ctx) {
    if (!ctx.lastStatus().empty()) std::cerr << "vantorial-cli: " << logs::EscapeName(ctx.lastStatus()) << '\n';
}

double parseDay(const std::string& text, const char* option) {
    auto d = kIsoDates.parse(text);
    if (!d) throw Error(std::string(option) + ": '" + text + "' is not a date of the form YYYY-MM-DD");
    return *d;
}

const RegisterCommands registered([](CLI::App& app) {
    auto* provider = app.add_subcommand("provider", "Add, list and delete log providers and their endpoints");
    provider->require_subcommand(1);

    auto* add = provider->add_subcommand("add", "Add a log provider");
    add->require_subcommand(1);
    struct FolderOpts {
        std::string path, name;
    };
    auto fo = std::make_shared<FolderOpts>();
    auto* folder = add->add_subcommand("folder", "Add a local folder of logs as an endpoint of \"Log Files\"");
    folder->add_option("PATH", fo->path, "the folder")->required();
    folder->add_option("--name", fo->name, "the endpoint's name (default: the folder's own name)");
    folder->callback([fo] {
        if (std::string problem = workspace::LocalFolderProblem(fo->path); !problem.empty()) throw Error(problem);
        std::error_code ec;
        const std::string path = fs::absolute(fo->path, ec).lexically_normal().string();
        std::string name = fo->name;
        if (name.empty()) {
            fs::path p(path);
            name = (p.has_filename() ? p.filename() : p.parent_path().filename()).string();
        }
        name = workspace::TrimText(name);
        if (name.empty()) throw Error("--name: the endpoint needs a name");
        Workspace w;
        if (TreeNode* p = w.provider(std::string(logs::kLocalProviderSubject)))
            for (const auto& e : p->children())
                if (e->data.Subject == name)
                    throw Error("\"" + std::string(logs::kLocalProviderSubject) + "\" already has an endpoint named \"" +
                                name + "\"; choose another with --name");
        workspace::AddProviderEnv env;
        env.now = workspace::NowDateTime();
        workspace::AddProviderCommand(w.tree(), {workspace::kLocalFolderAccount, name, path}, env);
        w.close();
        std::cout << logs::kLocalProviderSubject << '/' << logs::EscapeName(name) << '\t' << logs::EscapeName(path)
                  << '\n';
    });

    struct AmazonOpts {
        std::string accessKey, secretFile;
        std::vector<std::string> prefixes;
    };
    auto am = std::make_shared<AmazonOpts>();
    auto* amazon = add->add_subcommand("amazon", "Add an Amazon account and discover its log endpoints");
    amazon->add_option("--access-key", am->accessKey, "the access key ID")->required();
    amazon->add_option("--secret-key-file", am->secretFile, "a file holding the secret access key ('-': standard input)")
        ->required();
    amazon->add_option("--prefix", am->prefixes,
                       "a log prefix to look under besides \"logs\" (repeatable; \"logs\", \"logs/\" and \"/logs\" are "
                       "the same; \"\" or / for the buckets' top level)");
    amazon->callback([am] {
        const std::string secret = workspace::ReadSecretFile(am->secretFile);
        Workspace w;
        if (w.provider(am->accessKey)) throw Error("a provider named \"" + am->accessKey + "\" already exists");
        CliContext ctx(false);
        CatchInterrupts();
        sources::CloudEndpointLoader loader;
        std::vector<std::string> prefixes = am->prefixes;
        // A prefix given empty on purpose is the top level, not a prefix left out.
        for (std::string& p : prefixes)
            if (workspace::TrimText(p).empty()) p = workspace::kTopLevelLogPrefix;
        workspace::AddProviderEnv env;
        env.prefixMemo = &prefixes;
        env.now = workspace::NowDateTime();
        env.loader = &loader;
        env.context = &ctx;
        TreeNode* node = nullptr;
        try {
            node = workspace::AddProviderCommand(
                w.tree(), {workspace::kAmazonAccount, workspace::TrimText(am->accessKey), secret}, env);
        } catch (const Error& e) {
            ctx.finish();  // the command kept no provider whose endpoints could not be listed
            throw Error(std::string("the Amazon account could not be added: ") + e.what());
        }
        ctx.finish();
        w.close();
        printEndpoints(*node);
        tellLoaded(ctx);
    });

    struct RackspaceOpts {
        std::string user, keyFile;
    };
    auto rs = std::make_shared<RackspaceOpts>();
    auto* rackspace = add->add_subcommand("rackspace", "Add a Rackspace Cloud Files account and discover its log endpoints");
    rackspace->add_option("--user", rs->user, "the account's username")->required();
    rackspace->add_option("--api-key-file", rs->keyFile, "a file holding the API key ('-': standard input)")->required();
    rackspace->callback([rs] {
        const std::string key = workspace::ReadSecretFile(rs->keyFile);
        const std::string user = workspace::TrimText(rs->user);
        if (user.empty()) throw Error("--user: the account needs a username");
        Workspace w;
        if (w.provider(user)) throw Error("a provider named \"" + user + "\" already exists");
        CliContext ctx(false);
        CatchInterrupts();
        sources::CloudEndpointLoader loader;
        workspace::AddProviderEnv env;
        env.now = workspace::NowDateTime();
        env.loader = &loader;
        env.context = &ctx;
        TreeNode* node = nullptr;
        try {
            node = workspace::AddProviderCommand(w.tree(), {workspace::kRackspaceAccount, user, key}, env);
        } catch (const Error& e) {
            ctx.finish();  // the command kept no provider whose endpoints could not be listed
            throw Error(std::string("the Rackspace account could not be added: ") + e.what());
        }
        ctx.finish();
        w.close();
        printEndpoints(*node);
    });

    provider->add_subcommand("list", "Providers and their endpoints, one per line")->callback([] {
        Workspace w;
        for (const auto& p : w.tree().topLevel()) {
            std::cout << logs::EscapeName(p->data.Subject) << '\t' << logs::EscapeName(p->data.Folder) << '\n';
            printEndpoints(*p);
        }
    });

    auto refreshName = std::make_shared<std::string>();
    auto* refresh = provider->add_subcommand("refresh", "List a cloud provider's endpoints again");
    refresh->add_option("PROVIDER", *refreshName, "the provider's name")->required();
    refresh->callback([refreshName] {
        Workspace w;
        TreeNode* p = w.provider(*refreshName);
        if (!p) throw Error("no provider named \"" + *refreshName + "\" (see vantorial-cli provider list)");
        if (p->data.Folder == logs::kLocalProvider) throw Error("\"" + *refreshName + "\" is a local provider: nothing to refresh");
        CliContext ctx(false);
        CatchInterrupts();
        sources::CloudEndpointLoader loader;
        workspace::RefreshOutcome outcome{};
        try {
            outcome = workspace::RefreshEndpointsCommand(w.tree(), p, &loader, ctx);
        } catch (const Error& e) {
            ctx.finish();
            throw Error(std::string("the endpoints could not be listed: ") + e.what());
        }
        ctx.finish();
        // Interrupted, the listing changed nothing: nothing is saved or printed.
        if (outcome == workspace::RefreshOutcome::Cancelled) {
            std::cerr << "vantorial-cli: interrupted; the endpoints of " << logs::EscapeName(*refreshName)
                      << " are as they were\n";
            throw ExitFailure{128 + (interruptedBy ? interruptedBy : SIGINT)};
        }
        w.close();
        printEndpoints(*p);
        if (p->data.Folder == workspace::kAmazonCloud) tellLoaded(ctx);
    });

    auto delName = std::make_shared<std::string>();
    auto* del = provider->add_subcommand("delete", "Remove a provider and its endpoints (stored logs stay on disk)");
    del->add_option("PROVIDER", *delName, "the provider's name")->required();
    del->callback([delName] {
        Workspace w;
        TreeNode* p = w.provider(*delName);
        if (!p) throw Error("no provider named \"" + *delName + "\" (see vantorial-cli provider list)");
        const std::string folder = workspace::NodeLogFolder(*p, w.session().LogLocation());
        w.tree().remove(*p);
        w.close();
        std::cout << "removed " << logs::EscapeName(*delName) << "; its stored logs stay in "
                  << logs::EscapeName(folder) << '\n';
    });

    struct AnalyzeOpts {
        std::string provider, endpoint, region, from, to;
        bool offline = false;
        std::string countries = "yes";
        int parallel = 8;
    };
    auto ao = std::make_shared<AnalyzeOpts>();
    auto* analyze = app.add_subcommand("analyze", "Bring an endpoint's logs up to date and read its combined log's days");
    analyze->add_option("PROVIDER", ao->provider)->required();
    analyze->add_option("ENDPOINT", ao->endpoint, "the endpoint as listed (\"site (DFW)\"), or its name")->required();
    analyze->add_option("--region", ao->region,
                        "the region of a Rackspace endpoint whose name is in several (DFW, ORD, ...)");
    analyze->add_option("--from", ao->from, "first day of logs to fetch (YYYY-MM-DD)");
    analyze->add_option("--to", ao->to, "last day of logs to fetch (YYYY-MM-DD)");
    analyze->add_flag("--offline", ao->offline, "report on the stored combined log; fetch and convert nothing");
    analyze->add_option("--parallel", ao->parallel, "cloud logs fetched at once (default 8)")
        ->check(CLI::Range(1, 64));
    analyze->add_option("--countries", ao->countries, "tag records with their client's country: yes or no")
        ->check(CLI::IsMember({"yes", "no"}));
    analyze->callback([ao] {
        Workspace w;
        TreeNode* node = w.endpoint(ao->provider, ao->endpoint, ao->region);
        if (!ao->from.empty()) node->data.CreationTime = parseDay(ao->from, "--from");
        if (!ao->to.empty()) node->data.LastModificationTime = parseDay(ao->to, "--to");
        analysis::RunSettings settings;
        settings.LogLocation = w.session().LogLocation();
        settings.dataFolder = w.session().dataFolder();
        settings.Offline = ao->offline;
        settings.templateFolder = templateFolder();
        settings.parallelFetches = ao->parallel;
        CliContext ctx(ao->countries == "yes");
        CatchInterrupts();
        analysis::RunOutcome out;
        const auto kind = analysis::DispatchAnalyze(node);
        try {
            out = kind == analysis::ProviderKind::Local ? analysis::FilesAnalyze(*node, settings, ctx)
                                                        : analysis::CloudAnalyze(*node, settings, ctx);
        } catch (const Error& e) {
            ctx.finish();
            w.close();
            throw;
        }
        ctx.finish();
        w.close();
        if (!out.message.empty() && out.firstDay.empty()) {
            std::cerr << "vantorial-cli: " << logs::EscapeName(out.message) << '\n';
            throw ExitFailure{interruptedBy ? 128 + interruptedBy : 1};
        }
        const auto& r = out.ingest;
        std::cout << "combined log\t" << logs::EscapeName(out.combinedLogPath) << '\n'
                  << "first day\t" << logs::EscapeName(out.firstDay) << '\n'
                  << "last day\t" << logs::EscapeName(out.lastDay) << '\n';
        if (out.stagesRan && kind == analysis::ProviderKind::Local)
            std::cout << "records\t" << r.records << '\n'
                      << "logs\t" << r.workingFiles << " found, " << r.convertedFiles << " converted, "
                      << r.failedFiles << " left out\n";
        if (out.stagesRan && kind != analysis::ProviderKind::Local) {
            const auto& c = out.cloud;
            std::cout << "records\t" << r.records << '\n'
                      << "logs\t" << c.listed << " listed, " << c.fetched << " fetched, " << c.alreadyStored
                      << " already stored, " << c.failedLogs << " failed\n";
        }
        if (interruptedBy) throw ExitFailure{128 + interruptedBy};
        // A log or a stage that failed is not hidden behind a success.
        if (out.cloud.failedLogs > 0 || out.cloud.failedStages > 0) throw ExitFailure{1};
    });
});

}  // namespace
}  // namespace vantorial::cli
