/*
 * Feeds hand-written init data texts to the reader and checks the return code, the fields and what
 * went to stderr, then checks the writer's exact output and the copying and clearing of a record.
 * parse_init_text() fills a record and can hand back the stderr text in err, while init_text()
 * gives the written form. Several reading tests put a plain element such as hostid or slot after
 * the one under test, so that its value proves that reading went on. Each test builds its own
 * records, so none depends on another.
 */
#include "runtime/app_init_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/init_data_test_util.h"

namespace {

TEST(AppInitDataRead, EmptyRootGivesDefaults) {
    APP_INIT_DATA aid;
    // Set to something other than the default, so that the 0 found afterwards shows that the
    // reader clears the record first.
    aid.slot = 7;
    std::string err;
    ASSERT_EQ(parse_init_text("<app_init_data></app_init_data>\n", aid, &err), 0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.fraction_done_start, 0);
    EXPECT_EQ(aid.fraction_done_end, 1);
    EXPECT_EQ(aid.checkpoint_period, 0);
    EXPECT_EQ(aid.gpu_device_num, -1);
    EXPECT_EQ(aid.gpu_opencl_dev_index, -1);
    EXPECT_EQ(aid.project_preferences, nullptr);
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 100);
    EXPECT_EQ(aid.proxy_info.http_server_port, 80);
}

// A wrong root and a missing end tag share the code -112, so only the message in err tells the two
// failures apart.
TEST(AppInitDataRead, RootErrorsAreReportedAndKeepWhatWasRead) {
    APP_INIT_DATA aid;
    std::string err;
    EXPECT_EQ(parse_init_text("<init_data><slot>3</slot></init_data>", aid, &err), -112);
    EXPECT_TRUE(Contains(err, ": no start tag in app init data\n"));

    // The text stops before the end tag of ncpus, so the 2 is not stored and ncpus stays 0. slot
    // and result_name were complete by then and keep their values.
    EXPECT_EQ(parse_init_text("<?xml version=\"1.0\"?>\n<app_init_data>\n<slot>3</slot>\n"
                              "<result_name>r_1</result_name>\n<ncpus>2",
                              aid, &err),
              -112);
    EXPECT_TRUE(Contains(err, ": parse_init_data_file: no end tag\n"));
    EXPECT_EQ(aid.slot, 3);
    EXPECT_STREQ(aid.result_name, "r_1");
    EXPECT_EQ(aid.ncpus, 0);
}

TEST(AppInitDataRead, ElementRules) {
    APP_INIT_DATA aid;
    // Shows two things at once: the reader does not clear app_files, and it does not add the
    // app_file element below.
    aid.app_files = {"keep_me"};
    std::string err;
    // hostid and the elements after it follow the bad lines, so their values prove that none of
    // those ended the reading. An empty vbox_window element counts as true, and the slot inside
    // the unknown element must not reach aid.slot.
    ASSERT_EQ(parse_init_text("<app_init_data>\n"
                              "<user_name>Ann &amp;amp; Bob</user_name>\n"
                              "<team_name>A &amp;lt; B</team_name>\n"
                              "<project_dir>/p/x &amp;amp; y</project_dir>\n"
                              "<vbox_window/>\n"
                              "<using_sandbox>1</using_sandbox>\n"
                              "stray text\n"
                              "<app_file>ignored</app_file>\n"
                              "<unknown><nested><slot>9</slot></nested></unknown>\n"
                              "<slot>oops</slot>\n"
                              "<hostid>5</hostid>\n"
                              "<shm_key>-1</shm_key>\n"
                              "<checkpoint_period>60</checkpoint_period>\n"
                              "<fraction_done_end>0.5</fraction_done_end>\n"
                              "<kelpa_dir>/var/lib/kelpa</kelpa_dir>\n"
                              "</app_init_data>\n",
                              aid, &err),
              0);
    // The names are unescaped twice; other texts once.
    EXPECT_STREQ(aid.user_name, "Ann & Bob");
    // The first pass turns the ampersand entity into the sign, which leaves a less-than entity,
    // and the second pass turns that into the sign itself. project_dir gets one pass, so an entity
    // remains in it.
    EXPECT_STREQ(aid.team_name, "A < B");
    EXPECT_STREQ(aid.project_dir, "/p/x &amp; y");
    EXPECT_TRUE(aid.vbox_window);
    EXPECT_TRUE(aid.using_sandbox);
    EXPECT_TRUE(Contains(err, ": unexpected text in init_data.xml: stray text\n"));
    EXPECT_EQ(aid.app_files, std::vector<std::string>{"keep_me"});
    EXPECT_EQ(aid.slot, 0);  // the nested slot was skipped, the malformed one ignored
    EXPECT_EQ(aid.hostid, 5);
    EXPECT_EQ(aid.shm_key, -1);
    EXPECT_EQ(aid.checkpoint_period, 60);
    EXPECT_EQ(aid.fraction_done_end, 0.5);
    EXPECT_STREQ(aid.kelpa_dir, "/var/lib/kelpa");
    // Nothing else was printed: unknown elements are skipped silently.
    EXPECT_EQ(err.find("nrecognized"), std::string::npos) << err;
}

// A value that does not fit or does not convert leaves the field as it was
// cleared, not holding a fragment of the text.
TEST(AppInitDataRead, MalformedValuesKeepTheDefault) {
    APP_INIT_DATA aid;
    const std::string long_text(300, 'k');
    // The values fail in different ways: 300 characters for a field that holds 255, an element
    // inside the text, 64 characters where the terminator leaves room for 63, and a word in place
    // of a number. For 08 the test expects slot 0 and not 8.
    ASSERT_EQ(parse_init_text("<app_init_data>\n<authenticator>" + long_text +
                                  "</authenticator>\n<app_name>a<b/>c</app_name>\n"
                                  "<gpu_type>" +
                                  std::string(64, 'g') +
                                  "</gpu_type>\n"
                                  "<ncpus>two</ncpus>\n<slot>08</slot>\n<hostid>3</hostid>\n"
                                  "</app_init_data>\n",
                              aid),
              0);
    // Empty, and not the first 255 characters: a cut authenticator could pass for a whole one.
    EXPECT_STREQ(aid.authenticator, "");
    EXPECT_STREQ(aid.app_name, "");
    EXPECT_STREQ(aid.gpu_type, "");
    EXPECT_EQ(aid.ncpus, 0);
    EXPECT_EQ(aid.slot, 0);
    EXPECT_EQ(aid.hostid, 3);
}

// A number that converts but is not finite or lies outside its field's
// range is logged with the element, the value and the default, and the
// default is used; the elements after it are read as usual.
TEST(AppInitDataRead, BadNumbersAreLoggedAndReplacedByTheDefault) {
    using Field = std::function<double(const APP_INIT_DATA&)>;
    auto prefs = [](const char* inner) {
        return std::string("<global_preferences>\n") + inner + "\n</global_preferences>";
    };
    // The message prints the converted number and not the file's text, so -1e9 appears as -1e+09
    // and NAN as nan. Its wording follows the range of the field: from 0 to 1, 0 or more, -1 or
    // more, or merely finite. A rejected value gives way to the default and is not moved to the
    // nearest bound: start_hour 25 becomes 0, not 24.
    const struct {
        std::string element;
        Field field;
        // Given in the unit of the field, which can differ from the element's: the message for
        // ram_max_used_busy_pct says 50 where the field holds 0.5.
        double want;
        // Null does not mean that the value was kept. cpu_usage_limit 0 becomes 100,
        // max_bytes_sec_up -5 becomes 0 and max_ncpus_pct 150 becomes 100, each without a message.
        const char* logged;  // null: nothing logged
    } cases[] = {
        {"<checkpoint_period>nan</checkpoint_period>",
         [](const APP_INIT_DATA& a) { return a.checkpoint_period; }, 0,
         "checkpoint_period nan is not a number of 0 or more; using 0"},
        {"<checkpoint_period>-1e9</checkpoint_period>",
         [](const APP_INIT_DATA& a) { return a.checkpoint_period; }, 0,
         "checkpoint_period -1e+09 is not a number of 0 or more; using 0"},
        {"<wu_cpu_time>inf</wu_cpu_time>", [](const APP_INIT_DATA& a) { return a.wu_cpu_time; }, 0,
         "wu_cpu_time inf is not a number of 0 or more; using 0"},
        {"<ncpus>-inf</ncpus>", [](const APP_INIT_DATA& a) { return a.ncpus; }, 0,
         "ncpus -inf is not a number of 0 or more; using 0"},
        {"<fraction_done_end>1.5</fraction_done_end>",
         [](const APP_INIT_DATA& a) { return a.fraction_done_end; }, 1,
         "fraction_done_end 1.5 is not a number from 0 to 1; using 1"},
        {"<fraction_done_start>NAN</fraction_done_start>",
         [](const APP_INIT_DATA& a) { return a.fraction_done_start; }, 0,
         "fraction_done_start nan is not a number from 0 to 1; using 0"},
        {"<starting_elapsed_time>-5</starting_elapsed_time>",
         [](const APP_INIT_DATA& a) { return a.starting_elapsed_time; }, 0,
         "starting_elapsed_time -5 is not a number of 0 or more; using 0"},
        {"<slot>-3</slot>", [](const APP_INIT_DATA& a) { return a.slot; }, 0,
         "slot -3 is not a number of 0 or more; using 0"},
        {"<client_pid>-1</client_pid>", [](const APP_INIT_DATA& a) { return a.client_pid; }, 0,
         "client_pid -1 is not a number of 0 or more; using 0"},
        {"<gpu_device_num>-2</gpu_device_num>",
         [](const APP_INIT_DATA& a) { return a.gpu_device_num; }, -1,
         "gpu_device_num -2 is not a number of -1 or more; using -1"},
        {prefs("<cpu_usage_limit>nan</cpu_usage_limit>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.cpu_usage_limit; }, 100,
         "global_preferences/cpu_usage_limit nan is not a number from 0 to 100; using 100"},
        {prefs("<cpu_usage_limit>250</cpu_usage_limit>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.cpu_usage_limit; }, 100,
         "global_preferences/cpu_usage_limit 250 is not a number from 0 to 100; using 100"},
        {prefs("<max_bytes_sec_up>inf</max_bytes_sec_up>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.max_bytes_sec_up; }, 0,
         "global_preferences/max_bytes_sec_up inf is not a finite number; using 0"},
        {prefs("<max_bytes_sec_down>nan</max_bytes_sec_down>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.max_bytes_sec_down; }, 0,
         "global_preferences/max_bytes_sec_down nan is not a finite number; using 0"},
        {prefs("<daily_xfer_limit_mb>inf</daily_xfer_limit_mb>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.daily_xfer_limit_mb; }, 0,
         "global_preferences/daily_xfer_limit_mb inf is not a number of 0 or more; using 0"},
        {prefs("<daily_xfer_period_days>-2</daily_xfer_period_days>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.daily_xfer_period_days; }, 0,
         "global_preferences/daily_xfer_period_days -2 is not a number of 0 or more; using 0"},
        {prefs("<start_hour>25</start_hour>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.start_hour; }, 0,
         "global_preferences/start_hour 25 is not a number from 0 to 24; using 0"},
        {prefs("<work_buf_min_days>nan</work_buf_min_days>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.work_buf_min_days; }, 0.1,
         "global_preferences/work_buf_min_days nan is not a finite number; using 0.1"},
        {prefs("<ram_max_used_busy_pct>-1</ram_max_used_busy_pct>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.ram_max_used_busy_frac; }, 0.5,
         "global_preferences/ram_max_used_busy_pct -1 is not a number from 0 to 100; using 50"},
        {prefs("<day_prefs><day_of_week>1</day_of_week><start_hour>nan</start_hour>"
               "<end_hour>8</end_hour></day_prefs>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.cpu_week.days[1].start_hour; }, 0,
         "global_preferences/day_prefs/start_hour nan is not a number from 0 to 24; using 0"},
        // In range, at the bounds, or given a meaning by the reading rules:
        // nothing is logged.
        {"<fraction_done_end>1</fraction_done_end>",
         [](const APP_INIT_DATA& a) { return a.fraction_done_end; }, 1, nullptr},
        {"<gpu_device_num>-1</gpu_device_num>",
         [](const APP_INIT_DATA& a) { return a.gpu_device_num; }, -1, nullptr},
        {"<checkpoint_period>3600</checkpoint_period>",
         [](const APP_INIT_DATA& a) { return a.checkpoint_period; }, 3600, nullptr},
        {prefs("<cpu_usage_limit>0</cpu_usage_limit>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.cpu_usage_limit; }, 100, nullptr},
        {prefs("<max_bytes_sec_up>-5</max_bytes_sec_up>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.max_bytes_sec_up; }, 0, nullptr},
        {prefs("<max_ncpus_pct>150</max_ncpus_pct>"),
         [](const APP_INIT_DATA& a) { return a.global_prefs.max_ncpus_pct; }, 100, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        APP_INIT_DATA aid;
        std::string err;
        ASSERT_EQ(parse_init_text(
                      "<app_init_data>\n" + c.element + "\n<hostid>5</hostid>\n</app_init_data>\n",
                      aid, &err),
                  0);
        EXPECT_EQ(c.field(aid), c.want);
        EXPECT_EQ(aid.hostid, 5);
        if (c.logged) {
            // The newline belongs to the searched text, so the message has to end right after the
            // default. What stands before the first colon is left open.
            EXPECT_TRUE(Contains(err, std::string(": init_data.xml: ") + c.logged + "\n"));
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST(AppInitDataRead, ProjectPreferencesAreKeptWhole) {
    APP_INIT_DATA aid;
    ASSERT_EQ(parse_init_text("<app_init_data>\n"
                              "<project_preferences>\n"
                              "  <colour>red</colour>\n"
                              "  <max_frames>5</max_frames>\n"
                              "</project_preferences>\n"
                              "<slot>4</slot>\n"
                              "</app_init_data>\n",
                              aid),
              0);
    ASSERT_NE(aid.project_preferences, nullptr);
    // The line end after the start tag is stored in addition to the one that follows the tag,
    // which makes the blank line. Indentation is kept.
    EXPECT_STREQ(aid.project_preferences,
                 "<project_preferences>\n\n  <colour>red</colour>\n  <max_frames>5</max_frames>\n"
                 "</project_preferences>\n");
    EXPECT_EQ(aid.slot, 4);

    // Written and read again, the text stays the same.
    APP_INIT_DATA again;
    // Reading added a blank line the first time; if it did so again, the text would grow with each
    // write and read.
    ASSERT_EQ(parse_init_text(init_text(aid), again), 0);
    ASSERT_NE(again.project_preferences, nullptr);
    EXPECT_STREQ(again.project_preferences, aid.project_preferences);

    APP_INIT_DATA cut;
    EXPECT_EQ(parse_init_text("<app_init_data>\n<project_preferences>\n<a>1</a>\n", cut), -112);
}

// Nesting beyond the reader's bound ends the reading with the line of the
// start tag too deep; elements the reader copies whole (the project's
// preferences) close what they opened, however many there are.
TEST(AppInitDataRead, NestingIsBoundedAndNamesTheLine) {
    std::string deep = "<app_init_data>\n<slot>2</slot>\n<unknown>\n";
    for (int i = 0; i < 20000; i++) deep += "<a>\n";
    APP_INIT_DATA aid;
    std::string err;
    EXPECT_EQ(parse_init_text(deep, aid, &err), -112);
    EXPECT_EQ(aid.slot, 2);
    EXPECT_TRUE(Contains(err, ": parse_init_data_file: init_data.xml:66: elements nested more "
                              "than 64 deep; the rest of the file is not read\n"))
        << err;

    // 200 is well above 64, so if each copied element left a level open, the bound would be met
    // long before the last one. The record ends up with the text of the last element.
    std::string many = "<app_init_data>\n";
    for (int i = 0; i < 200; i++) {
        many += "<project_preferences>\n<p>" + std::to_string(i) + "</p>\n</project_preferences>\n";
    }
    many += "<slot>5</slot>\n</app_init_data>\n";
    APP_INIT_DATA prefs;
    EXPECT_EQ(parse_init_text(many, prefs, &err), 0) << err;
    EXPECT_EQ(prefs.slot, 5);
    ASSERT_NE(prefs.project_preferences, nullptr);
    EXPECT_TRUE(Contains(prefs.project_preferences, "<p>199</p>"));
}

// A byte-order mark before the root is read as XML allows.
TEST(AppInitDataRead, ByteOrderMarkIsPassedOver) {
    APP_INIT_DATA aid;
    std::string err;
    // The first three bytes are the mark in UTF-8. The empty err below shows that they are not
    // reported as stray text.
    EXPECT_EQ(parse_init_text("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<app_init_data>\n<slot>6</slot>\n</app_init_data>\n",
                              aid, &err),
              0);
    EXPECT_EQ(err, "");
    EXPECT_EQ(aid.slot, 6);
}

TEST(AppInitDataRead, GlobalPreferencesFailureIsReturned) {
    APP_INIT_DATA aid;
    // The text ends while global_preferences is still open. The nested reader's error becomes the
    // result, and cpu_usage_limit, stored before that, keeps 50 instead of returning to 100.
    EXPECT_EQ(parse_init_text("<app_init_data>\n<global_preferences>\n"
                              "<cpu_usage_limit>50</cpu_usage_limit>\n",
                              aid),
              -112);
    EXPECT_EQ(aid.global_prefs.cpu_usage_limit, 50);
}

// A malformed credential element must not surface in the "unexpected text"
// message or anywhere else on stderr.
TEST(AppInitDataRead, CredentialsNeverReachStderr) {
    const char* secret = "s3cr3tKey";
    // The bodies break the element in different places: a child before or after the text, a text
    // too long, an end tag of another name, loose text in proxy_info. Stray text under the root is
    // logged word for word, as ElementRules shows, so a credential must not end up there. In the
    // long bodies the marker comes last, where a message showing only the excess would still
    // reveal it.
    const std::string cases[] = {
        "<authenticator><b/>s3cr3tKey</authenticator>",
        "<authenticator>s3cr3tKey<b/></authenticator>",
        "<authenticator>" + std::string(300, 'x') + "s3cr3tKey</authenticator>",
        "<authenticator>s3cr3tKey</authenticator_x>",
        "<authenticator>s3cr3tKey</authenticator>",
        "<proxy_info><http_user_passwd><b/>s3cr3tKey</http_user_passwd></proxy_info>",
        "<proxy_info><socks5_user_passwd>s3cr3tKey<i>" + std::string("</socks5_user_passwd>") +
            "</proxy_info>",
        "<proxy_info><http_user_passwd>" + std::string(300, 'y') +
            "s3cr3tKey</http_user_passwd></proxy_info>",
        "<proxy_info>s3cr3tKey</proxy_info>",
    };
    for (const std::string& body : cases) {
        SCOPED_TRACE(body);
        APP_INIT_DATA aid;
        std::string err;
        // The return code is not checked, since it does not matter here whether a body can be
        // parsed, only what was printed.
        parse_init_text("<app_init_data>\n" + body + "\n<slot>2</slot>\n</app_init_data>\n", aid,
                        &err);
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
}

TEST(AppInitDataWrite, HeadAndOptionalElements) {
    APP_INIT_DATA aid;
    aid.major_version = 7;
    aid.minor_version = 22;
    aid.release = 2;
    aid.app_version = 726;
    aid.userid = 11;
    aid.teamid = 12;
    aid.hostid = 13;
    std::string text = init_text(aid);
    // With start position 0, rfind can match only at the beginning, so this tests for a prefix. It
    // fixes the order of the head elements and the six decimals of wu_cpu_time.
    EXPECT_EQ(text.rfind("<app_init_data>\n<major_version>7</major_version>\n"
                         "<minor_version>22</minor_version>\n<release>2</release>\n"
                         "<app_version>726</app_version>\n<userid>11</userid>\n"
                         "<teamid>12</teamid>\n<hostid>13</hostid>\n<shm_key>0</shm_key>\n"
                         "<slot>0</slot>\n<client_pid>0</client_pid>\n"
                         "<wu_cpu_time>0.000000</wu_cpu_time>\n",
                         0),
              0u)
        << text;
    // An empty gpu_type is still written as an empty element, whereas an empty app_name is left
    // out altogether.
    EXPECT_TRUE(Contains(text, "<gpu_type></gpu_type>\n<gpu_device_num>-1</gpu_device_num>\n"));
    EXPECT_TRUE(Contains(text, "<vbox_window>0</vbox_window>\n<host_info>\n"));
    EXPECT_TRUE(Contains(text, "</host_info>\n<proxy_info>\n"));
    EXPECT_TRUE(Contains(text, "</proxy_info>\n<global_preferences>\n"));
    EXPECT_EQ(text.find("project_preferences"), std::string::npos);
    EXPECT_EQ(text.find("app_name"), std::string::npos);
    const std::string tail = "</global_preferences>\n</app_init_data>\n";
    // ASSERT is needed because with a shorter text the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    aid.project_preferences = strdup("");
    EXPECT_EQ(init_text(aid).find("project_preferences"), std::string::npos);
    // The record owns a single block, so the old one has to be freed before the pointer is
    // overwritten, or it would leak.
    free(aid.project_preferences);
    aid.project_preferences = strdup("<x>1</x>\n");
    strcpy(aid.user_name, "Ann & <Bob>");
    strcpy(aid.authenticator, "abc");
    aid.app_files = {"a.txt", "b.txt"};
    text = init_text(aid);
    // The stored text had no surrounding tags, so the writer added them. Ampersand and less-than
    // are escaped, greater-than is not.
    EXPECT_TRUE(Contains(text,
                         "<hostid>13</hostid>\n"
                         "<project_preferences>\n<x>1</x>\n</project_preferences>\n"
                         "<user_name>Ann &amp; &lt;Bob></user_name>\n"
                         "<authenticator>abc</authenticator>\n<shm_key>0</shm_key>\n"));
    EXPECT_TRUE(Contains(text,
                         "</global_preferences>\n<app_file>a.txt</app_file>\n"
                         "<app_file>b.txt</app_file>\n</app_init_data>\n"));
}

TEST(AppInitDataCopy, DeepCopiesAndSelfAssignment) {
    APP_INIT_DATA a;
    a.project_preferences = strdup("<project_preferences>\n</project_preferences>\n");
    strcpy(a.result_name, "r_7");
    a.host_info.p_ncpus = 8;
    strcpy(a.host_info.p_features, "vmx sse2");
    a.global_prefs.cpu_usage_limit = 40;
    a.app_files = {"x"};

    APP_INIT_DATA b(a);
    ASSERT_NE(b.project_preferences, nullptr);
    // If both records held the same block, both would free it when destroyed, so the address must
    // differ while the text matches.
    EXPECT_NE(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.project_preferences, a.project_preferences);
    EXPECT_STREQ(b.result_name, "r_7");
    EXPECT_EQ(b.host_info.p_ncpus, 8);
    EXPECT_STREQ(b.host_info.p_features, "vmx sse2");
    EXPECT_EQ(b.global_prefs.cpu_usage_limit, 40);
    EXPECT_EQ(b.app_files, a.app_files);

    APP_INIT_DATA c;
    c = a;
    EXPECT_STREQ(c.project_preferences, a.project_preferences);
    const char* before = c.project_preferences;
    APP_INIT_DATA& same = c;
    // same is c under another name. An assignment that freed the old block before copying would
    // read memory it had just released, so the test wants both the address and the text unchanged.
    c = same;
    EXPECT_EQ(c.project_preferences, before);
    EXPECT_STREQ(c.project_preferences, a.project_preferences);

    APP_INIT_DATA empty;
    // Assigning from an unset record has to remove things too: the text gives way to null and
    // app_files is emptied, which clear() alone would not do.
    c = empty;
    EXPECT_EQ(c.project_preferences, nullptr);
    EXPECT_TRUE(c.app_files.empty());
}

TEST(AppInitDataCopy, ClearKeepsAppFiles) {
    APP_INIT_DATA a;
    a.project_preferences = strdup("x");
    a.app_files = {"x"};
    a.ncpus = 4;
    // The pointer has to become null and not merely be freed, or the destructor would free the
    // same block a second time.
    a.clear();
    EXPECT_EQ(a.project_preferences, nullptr);
    EXPECT_EQ(a.ncpus, 0);
    EXPECT_EQ(a.app_files.size(), 1u);
}

}  // namespace
