# The tests that take far longer than the rest start first, so that a parallel run does not end
# with one of them running alone; in a fresh build folder CTest has no timings of its own yet.
# CTest passes over the names that a build does not have.
set_tests_properties(
  RendererSupervision.AStuckPageIsReloadedOnceThenTheShellRestartsOnce
  RendererSupervision.APageThatStopsItsHeartbeatButAnswersTheProbeIsLeftAlone
  PROPERTIES COST 1000)
