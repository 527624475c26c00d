"""A failing sound card and a failing rate converter, injected from outside
the station: the preload libraries tests/tools/pa_fault.c and src_fault.c."""

from .common import tool_path


def card_fault_env(env, fault, start_file=None):
    """env with pa_fault.so preloaded: fault is "read:error", "read:block",
    "read:empty", "write:error", "write:block", "write:empty" or
    "stop:block" (several joined by commas); with start_file the faults
    begin once that file exists."""
    env = dict(env)
    env["LD_PRELOAD"] = tool_path("pa_fault.so")
    env["KESTREL_PA_FAULT"] = fault
    if start_file:
        env["KESTREL_PA_FAULT_FROM"] = start_file
    return env


def converter_fault_env(env, start_file):
    """env with src_fault.so preloaded: once start_file exists, every rate
    conversion claims one frame more than its output buffer holds."""
    env = dict(env)
    env["LD_PRELOAD"] = tool_path("src_fault.so")
    env["KESTREL_SRC_FAULT_FROM"] = start_file
    return env
