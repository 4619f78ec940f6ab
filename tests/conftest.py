# Device simulator fixtures and the private mount namespace its serial rig needs.
from sim.plugin import *  # noqa: F401,F403
