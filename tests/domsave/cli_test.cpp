// ruk_domsave's command line, profile and domain configuration through the real
// binary, with file disks and the recording stand-in agent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/domsave/harness.h"

namespace ruk::test {
namespace {

using Words = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

class DomsaveCli : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(s.path("a.img"), "AAAA");
        write_file(s.path("b.img"), "BBBB");
        config = s.write_domain_config("web", {"file:" + s.path("a.img") + ",xvda,w",
                                               "file:" + s.path("b.img") + ",xvdb,w"});
        profile = s.path("profile.cfg");
        write_file(profile, "");
    }

    // The usual own words, then `extra`.
    Words cmd(const Words& extra) const {
        Words w{"--config-path", profile, "--domain-config", config, "--name", "web"};
        w.insert(w.end(), extra.begin(), extra.end());
        return w;
    }

    std::vector<std::string> jobs() const {
        std::vector<std::string> names;
        for (const AgentCall& c : s.agent_calls()) names.push_back(c.job());
        return names;
    }

    Scratch s;
    std::string config;
    std::string profile;
};

TEST_F(DomsaveCli, ForwardsAgentWordsInOrderAfterTheFixedOnes) {
    struct Case {
        Words extra;
        Words forwarded;
        Words jobs;
    } cases[] = {
        {{"--type", "full", "--", "--out", "/backup"}, {"--type", "full", "--out", "/backup"},
         {"web-xvda", "web-xvdb", "web-domconfig"}},
        {{"--out"}, {"--out"}, {"web-xvda", "web-xvdb", "web-domconfig"}},
        // --help after "--" is forwarded, not answered
        {{"--", "--help"}, {"--help"}, {"web-xvda", "web-xvdb", "web-domconfig"}},
        // the value of --job-name is the next own word: --verify is forwarded
        {{"--job-name", "--verify", "--disk", "xvdb"}, {"--verify"}, {"--disk-xvdb", "--disk-domconfig"}},
        {{"--verify=yes", "--api-key", "file:/k", "--no-domconfig"}, {}, {"web-xvda", "web-xvdb"}},
    };
    for (const Case& c : cases) {
        const std::size_t before = s.agent_calls().size();
        Outcome o = s.run(cmd(c.extra));
        ASSERT_TRUE(o.exited) << o.err;
        EXPECT_EQ(o.exit_code, 0) << o.err;
        std::vector<AgentCall> calls = s.agent_calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<long>(before));
        Words names;
        for (const AgentCall& call : calls) names.push_back(call.job());
        EXPECT_EQ(names, c.jobs) << o.err;
        for (const AgentCall& call : calls) {
            ASSERT_GE(call.argv.size(), 6u);
            EXPECT_EQ(Words(call.argv.begin(), call.argv.begin() + 4),
                      (Words{"--source", call.argv[1], "--snapshot", "off"}));
            EXPECT_EQ(call.argv[4], "--name");
            EXPECT_EQ(call.forwarded(), c.forwarded) << call.job();
        }
    }
}

TEST_F(DomsaveCli, JobSourcesAndTheTemporaryConfiguration) {
    Outcome o = s.run(cmd({}));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<AgentCall> calls = s.agent_calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].argv[1], s.path("a.img"));
    EXPECT_EQ(calls[0].source, "AAAA");
    EXPECT_EQ(calls[1].source, "BBBB");
    // The configuration job reads a private copy of the text, removed afterwards.
    EXPECT_EQ(calls[2].source, read_file(config));
    EXPECT_EQ(calls[2].source_mode, "600");
    EXPECT_TRUE(calls[2].argv[1].rfind("/tmp/ruk_domsave_domconfig.", 0) == 0) << calls[2].argv[1];
    EXPECT_FALSE(exists(calls[2].argv[1]));
    EXPECT_TRUE(contains(o.err, "INFO  domain web disk xvda: backing up " + s.path("a.img") +
                                    " directly (no snapshot) as job web-xvda"));
    EXPECT_TRUE(contains(o.err, "domain web config: job web-domconfig finished"));
    // Every child sees the hook environment of the window.
    EXPECT_EQ(calls[0].env, "RUK_NAME=web\nRUK_PHASE=post\nRUK_XEN_DOMAIN=web\n");
}

TEST_F(DomsaveCli, VersionHelpAndUsageErrors) {
    Outcome v = s.run({"--", "--version"});
    EXPECT_EQ(v.exit_code, 0);
    EXPECT_EQ(v.out, "ruk_domsave 1.0.2-alpha028\n");

    Outcome h = s.run({"--name", "web", "-h"});
    EXPECT_EQ(h.exit_code, 0);
    EXPECT_EQ(h.err.rfind("ruk_domsave: back up a Xen-vanilla (xl-toolstack) domain's", 0), 0u);

    Outcome n = s.run({"--config-path", profile});
    EXPECT_EQ(n.exit_code, 2);
    EXPECT_EQ(n.err.rfind("error: --name is required (the Xen domain name)\n\nruk_domsave: back up", 0),
              0u)
        << n.err;

    for (const char* bad : {"0", "10s", "-5", ""}) {
        Outcome t = s.run(cmd({"--hook-timeout", bad}));
        EXPECT_EQ(t.exit_code, 2) << bad;
        EXPECT_EQ(t.err, "error: --hook-timeout must be a positive number of seconds\n") << bad;
    }
    EXPECT_EQ(s.run(cmd({"--hook-timeout", "30", "--no-domconfig"})).exit_code, 0);
    EXPECT_TRUE(s.agent_calls().size() == 2u);  // only the accepted run backed up

    Outcome w = s.run(cmd({"--syslog", "--frobnicate", "5", "--no-domconfig"}));
    EXPECT_EQ(w.exit_code, 0);
    EXPECT_TRUE(contains(w.err, "WARN  unknown option '--syslog' ignored"));
    EXPECT_TRUE(contains(w.err, "unknown option '--frobnicate' ignored (with the value after it)"));
}

TEST_F(DomsaveCli, DomainConfigurationFileErrors) {
    const std::string nobody = "ruk-no-such-domain-" + std::to_string(getpid());
    Outcome d = s.run({"--config-path", profile, "--name", nobody});
    EXPECT_EQ(d.exit_code, 2);
    EXPECT_EQ(d.err.rfind("error: domain configuration file not found: /etc/xen/" + nobody +
                              ".cfg (no --domain-config given; the default path is "
                              "/etc/xen/<name>.cfg)\n\nruk_domsave: back up",
                          0),
              0u)
        << d.err;

    Outcome g = s.run({"--config-path", profile, "--name", "web", "--domain-config", s.path("none")});
    EXPECT_EQ(g.exit_code, 2);
    EXPECT_EQ(g.err.rfind("error: domain configuration file not found: " + s.path("none") + "\n\n", 0),
              0u);

    // Exactly 32767 bytes are read; one more is too large.
    std::string text = "name = \"web\"\n";
    text += "#" + std::string(32767 - text.size() - 2, 'x') + "\n";
    ASSERT_EQ(text.size(), 32767u);
    write_file(config, text);
    Outcome fits = s.run(cmd({}));
    EXPECT_EQ(fits.exit_code, 0) << fits.err;
    write_file(config, text + "\n");
    Outcome big = s.run(cmd({}));
    EXPECT_EQ(big.exit_code, 1);
    EXPECT_EQ(big.err, "error: " + config + " is too large (> 32767 bytes)\n");

    write_file(config, "memory = 1\n");
    Outcome bad = s.run(cmd({}));
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(contains(bad.err, "ERROR cannot parse " + config + ": the domain configuration has no"));
}

TEST_F(DomsaveCli, DiskSelection) {
    std::string hook = s.path("hook-ran");
    // An unknown vdev stops the run before any hook.
    Outcome z = s.run(cmd({"--disk", "xvdz", "--pre-snapshot", "touch " + hook}));
    EXPECT_EQ(z.exit_code, 1);
    EXPECT_TRUE(contains(z.err, "ERROR domain web has no disk-like volume 'xvdz' (check " + config + ")"));
    EXPECT_FALSE(exists(hook));
    EXPECT_TRUE(s.agent_calls().empty());

    // The order of the configuration wins over the order of --disk; a disk named twice is taken once.
    Outcome o = s.run(cmd({"--disk", "xvdb", "--disk", "xvda", "--disk", "xvdb", "--no-domconfig"}));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(jobs(), (Words{"web-xvda", "web-xvdb"}));

    Words many;
    for (int i = 0; i < 32; ++i) many.insert(many.end(), {"--disk", "xvda"});
    many.insert(many.end(), {"--disk", "xvdq", "--no-domconfig"});
    Outcome m = s.run(cmd(many));
    EXPECT_EQ(m.exit_code, 0) << m.err;
    EXPECT_TRUE(contains(m.err, "WARN  --disk 'xvdq' ignored: at most 32 --disk entries"));
}

TEST_F(DomsaveCli, ADomainWithoutDisksStillGoesThroughTheWindow) {
    write_file(config, "name = \"bare\"\n");
    std::string events = s.events_path();
    Outcome o = s.run(cmd({"--pre-snapshot", "echo pre >>" + events, "--post-snapshot",
                           "echo post >>" + events}));
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(s.events(), (Words{"pre", "post", "agent bare-domconfig"}));
    EXPECT_TRUE(contains(o.err, "domain bare: consistency window (guest quiesced until thawed): "));
    EXPECT_TRUE(contains(o.err, " s over 0 LVM disk(s)\n"));
}

TEST_F(DomsaveCli, FailedJobsAreSummedUpAndDoNotStopTheRun) {
    s.agent_fails("web-xvda");
    s.agent_fails("web-domconfig");
    Outcome o = s.run(cmd({}));
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(jobs(), (Words{"web-xvda", "web-xvdb", "web-domconfig"}));
    EXPECT_TRUE(contains(o.err, "ERROR domain web disk xvda: ruk_agent failed"));
    EXPECT_TRUE(contains(o.err, "ERROR domain web config: ruk_agent failed"));
    EXPECT_TRUE(contains(o.err, "ERROR domain web: 1 disk(s) failed: xvda"));

    // Only the configuration job failing still fails the run.
    Scratch t;
    write_file(t.path("a.img"), "A");
    std::string cfg = t.write_domain_config("solo", {"file:" + t.path("a.img") + ",xvda,w"});
    t.agent_fails("solo-domconfig");
    EXPECT_EQ(t.run({"--config-path", profile, "--domain-config", cfg, "--name", "x"}).exit_code, 1);

    // Without an agent every job fails.
    s.remove_agent();
    Outcome none = s.run(cmd({}));
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_TRUE(contains(none.err, "ERROR domain web: 2 disk(s) failed: xvda, xvdb"));
}

TEST_F(DomsaveCli, ProfileSectionMergesBehindTheCommandLine) {
    write_file(profile,
               "; profile\n"
               "[web]\n"
               "out = /backup/web   # where\n"
               "target = offsite\n"
               "verify = yes\n"
               "job-name = nightly\n"
               "no-domconfig = yes\n"
               "[other]\n"
               "out = /elsewhere\n"
               "[targets]\n"
               "offsite:192.0.2.10:443:/etc/ruk/ca.pem\n");
    Outcome o = s.run(cmd({"--type", "full", "--", "--out", "/cli"}));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(jobs(), (Words{"nightly-xvda", "nightly-xvdb"}));
    EXPECT_EQ(s.agent_calls()[0].forwarded(),
              (Words{"--type", "full", "--out", "/cli", "--out", "/backup/web", "--target",
                     "192.0.2.10:443", "--tls-ca", "/etc/ruk/ca.pem", "--verify"}));

    Outcome adhoc = s.run(cmd({"--job-name", "adhoc"}));
    ASSERT_EQ(adhoc.exit_code, 0) << adhoc.err;
    EXPECT_EQ(s.agent_calls().back().job(), "adhoc-xvdb");
}

TEST_F(DomsaveCli, ProfileErrorsEndEveryRunWithStatusTwo) {
    write_file(profile, "[other]\nout = \"/x\" y\n[web]\nout = /b\n");
    Outcome o = s.run(cmd({}));
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.err, "error: " + profile + ":2: unterminated quote or text after the closing quote\n");
    EXPECT_TRUE(s.agent_calls().empty());

    write_file(profile, "[web]\napi-key = kms://vault/web\n");
    Outcome k = s.run(cmd({}));
    EXPECT_EQ(k.exit_code, 2);
    EXPECT_EQ(k.err, "error: [web]: api-key: kms: scheme is recognized but not yet implemented\n");

    Outcome missing = s.run({"--config-path", s.path("nope.cfg"), "--domain-config", config,
                             "--name", "web"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_EQ(missing.err, "error: cannot read the configuration file " + s.path("nope.cfg") + "\n");

    // A profile value is refused later with the command line's message.
    write_file(profile, "[web]\nhook-timeout = soon\n");
    Outcome t = s.run(cmd({}));
    EXPECT_EQ(t.exit_code, 2);
    EXPECT_EQ(t.err, "error: --hook-timeout must be a positive number of seconds\n");
}

TEST_F(DomsaveCli, SecretFileCarriesALiteralKey) {
    write_file(profile, "[web]\napi-key = \"s3 cr3t\"\n");
    Outcome o = s.run(cmd({}));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<AgentCall> calls = s.agent_calls();
    ASSERT_EQ(calls.size(), 3u);
    const std::string& key_path = calls[0].key_path;
    EXPECT_EQ(key_path.rfind("/dev/shm/ruk_domsave_key.", 0), 0u) << key_path;
    for (const AgentCall& c : calls) {
        EXPECT_EQ(c.key, "s3 cr3t");  // no newline
        EXPECT_EQ(c.key_mode, "600");
        EXPECT_EQ(c.key_path, key_path);
        Words f = c.forwarded();
        ASSERT_GE(f.size(), 2u);
        EXPECT_EQ(f[f.size() - 2], "--api-key");
        EXPECT_EQ(f.back(), "file:" + key_path);
        for (const std::string& w : c.argv) EXPECT_FALSE(contains(w, "s3 cr3t"));
    }
    EXPECT_FALSE(exists(key_path));
    EXPECT_FALSE(contains(o.err, "s3 cr3t"));

    // A file: value is handed over as it is; nothing is made under /dev/shm.
    write_file(s.path("key"), "k");
    write_file(profile, "[web]\napi-key = file:" + s.path("key") + "\n");
    Outcome f = s.run(cmd({"--no-domconfig"}));
    ASSERT_EQ(f.exit_code, 0) << f.err;
    EXPECT_EQ(s.agent_calls().back().forwarded(), (Words{"--api-key", "file:" + s.path("key")}));
    EXPECT_TRUE(shm_files("ruk_domsave_key.").empty());
}

TEST_F(DomsaveCli, AtMostOneHundredTwentyForwardedWords) {
    write_file(profile, "[web]\napi-key = k\n");
    Words extra{"--no-domconfig", "--"};
    for (int i = 0; i < 119; ++i) extra.push_back("w" + std::to_string(i));
    Outcome o = s.run(cmd(extra));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    Words f = s.agent_calls()[0].forwarded();
    ASSERT_EQ(f.size(), 120u);
    EXPECT_EQ(f.back(), "--api-key");  // its "file:" word is the 121st
}

}  // namespace
}  // namespace ruk::test
