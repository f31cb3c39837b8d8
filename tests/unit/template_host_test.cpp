/*
 * Checks the state a `Runtime` carries for templates: the installed context, thread variables, the
 * content body override, the source path and the lifecycle hooks. Context and variables change in
 * swap and restore steps: a replace call hands back what stood there before, and the caller passes
 * that value back later to undo the change. Hooks are appended to one list on the runtime and run
 * from it by kind.
 */
#include "runtime/host.h"
#include "runtime/state.h"

#include <gtest/gtest.h>

namespace tanvo {

TEST(TemplateHost, TemplateContextSwapsAndRemembersItsRoot)
{
    Runtime rt;
    auto page = std::make_shared<RuntimeTemplateContext const>(
        RuntimeTemplateContext { "/srv/site", "/srv/site/a", include_chain({ "/srv/site/a/page.lp" }, { "a/page.lp" }) });
    // The swap returns the earlier context, null on a new runtime, which is what the caller must
    // pass back to restore it.
    EXPECT_EQ(replace_template_context(rt, page), nullptr);
    EXPECT_EQ(rt.host.template_context, page);
    EXPECT_EQ(rt.host.last_template_root, "/srv/site");
    // Restoring absence keeps the last root.
    EXPECT_EQ(replace_template_context(rt, nullptr), page);
    EXPECT_EQ(rt.host.template_context, nullptr);
    EXPECT_EQ(rt.host.last_template_root, "/srv/site");
}

TEST(TemplateHost, TemplateThreadVariables)
{
    Runtime rt;
    auto previous = replace_template_thread_var(rt, "Item", Value::small_integer(1));
    EXPECT_EQ(previous, std::nullopt);
    // The name is folded to lower case before it is stored, so `Item` and `ITEM` reach the same
    // entry `item`.
    ASSERT_EQ(rt.thread_vars.count("item"), 1u);
    auto second = replace_template_thread_var(rt, "ITEM", Value::small_integer(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(render(*second), "1");
    restore_template_thread_var(rt, "item", std::move(second));
    EXPECT_EQ(render(rt.thread_vars.at("item")), "1");
    // An absent previous value means the variable did not exist before, so restoring it erases the
    // entry.
    restore_template_thread_var(rt, "Item", std::nullopt);
    EXPECT_EQ(rt.thread_vars.count("item"), 0u);
}

TEST(TemplateHost, ContentBodyAndSourcePath)
{
    Runtime rt;
    EXPECT_EQ(content_body_override(rt), std::nullopt);
    rt.thread_vars.insert_or_assign("content_body", Value::small_integer(42));
    EXPECT_EQ(content_body_override(rt), "42");

    EXPECT_EQ(current_source_path_string(rt), std::nullopt);
    rt.includes.source_paths.push_back("C:\\site\\main.rorar");
    EXPECT_EQ(current_source_path_string(rt), "C:/site/main.rorar");
    // Inside a template include the template's file answers, not the outer source.
    replace_template_context(rt, std::make_shared<RuntimeTemplateContext const>(RuntimeTemplateContext {
        "/r", "/r", include_chain({ "/r/page.lp", "/r/inc/menu.inc" }, { "page.lp", "inc/menu.inc" }) }));
    EXPECT_EQ(current_source_path_string(rt), "/r/inc/menu.inc");
}

TEST(TemplateHost, LifecycleHooksAreRecordedInOrder)
{
    Runtime rt;
    record_lifecycle_hook_capture(rt, HookKind::Startup, "atbegin", 3);
    record_lifecycle_hook_capture(rt, HookKind::Shutdown, "atend", std::nullopt);
    ASSERT_EQ(rt.host.lifecycle_hooks.size(), 2u);
    EXPECT_EQ(rt.host.lifecycle_hooks[0].capture, 3u);
    EXPECT_EQ(rt.host.lifecycle_hooks[1].name, "atend");
    EXPECT_EQ(hook_kind_word(rt.host.lifecycle_hooks[1].kind), "shutdown");
    rt.reset();
    EXPECT_TRUE(rt.host.lifecycle_hooks.empty());
}

TEST(TemplateHost, LifecycleHooksRunByKind)
{
    Runtime rt;
    rt.thread_vars.insert_or_assign("log", Value::string(""));
    auto first = rt.eval_source("{ $log = $log + 'a' }");
    auto second = rt.eval_source("{ $log = $log + 'b' }");
    ASSERT_FALSE(first.is_error() || second.is_error());
    record_lifecycle_hook_capture(rt, HookKind::Startup, "atbegin", first.value().number());
    // This hook shares the block that appends `a`; if a startup run also took shutdown hooks, the
    // log would gain an extra `a`.
    record_lifecycle_hook_capture(rt, HookKind::Shutdown, "atend", first.value().number());
    record_lifecycle_hook_capture(rt, HookKind::Startup, "atbegin", second.value().number());
    ASSERT_FALSE(run_lifecycle_hooks(rt, HookKind::Startup).is_error());
    // Running does not consume the list: each startup run adds `ab`, so two runs leave `abab`.
    ASSERT_FALSE(run_lifecycle_hooks(rt, HookKind::Startup).is_error());
    EXPECT_EQ(render(rt.thread_vars.at("log")), "abab");

    // A hook without a block fails the run, and the hooks after it do not run.
    record_lifecycle_hook_capture(rt, HookKind::Startup, "atbegin", std::nullopt);
    record_lifecycle_hook_capture(rt, HookKind::Startup, "atbegin", first.value().number());
    auto failed = run_lifecycle_hooks(rt, HookKind::Startup);
    ASSERT_TRUE(failed.is_error());
    EXPECT_EQ(failed.error().message(),
        "startup lifecycle hook `atbegin` is recorded but execution is not implemented in Tanvo 0.1");
    // The two good hooks ahead of the failing one have already added `ab` and are not undone; had
    // the run gone on, the log would be `abababa`.
    EXPECT_EQ(render(rt.thread_vars.at("log")), "ababab");
}

}
