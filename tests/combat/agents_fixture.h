#pragma once
// The fixture of the agent tests: the fake game wired in, a minimal skill
// table, and every event the producers hand over kept for the test to read.
#include <gtest/gtest.h>
#include "tests/combat/fake_game.h"

class AgentsFixture : public ::testing::Test {
protected:
    CombatState* cs = nullptr;
    void SetUp() override
    {
        cs = fake::combat();
        fake::install();
        if (!cs->skills)
            content_minimal_skill_table(cs);
        event_sink = fake::test_sink;
        fake::clear_sunk();
    }
    void TearDown() override
    {
        event_sink = nullptr;
        fake::clear_sunk();
    }
    AgentRecord* registered(u16 instance)
    {
        fake::make_agent(instance);
        AgentRecord* a = agent_new();
        EXPECT_EQ(agent_register(a, instance), 1);
        return a;
    }
    int events_with_code(u8 code)
    {
        int n = 0;
        for (QueuedEvent* qe : fake::sunk())
            n += qe->ev.state_change == code;
        return n;
    }
};
