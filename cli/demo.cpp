namespace tesk::cli { struct CommonOptions; struct DemoArgs; void run_demo(const CommonOptions &, const DemoArgs &) {} }
