# Device simulator fixtures and the private mount namespace its serial rig needs.
import os

# Set before anything imports the native module: it adds its test hooks
# (`_test_hold_calls` and friends) only when this is set at import.
os.environ.setdefault("CORVANE_TEST_HOOKS", "1")

from sim.plugin import *  # noqa: F401,F403,E402
