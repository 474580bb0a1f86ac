"""hostkit: the host's side of gamedetect in Python, shared by the end-to-end tests
(tests/e2e), the agent benchmark (bench/) and the transcript generator (docs/transcripts.py).

It starts programs and moves bytes; it checks nothing. The tests put their checks on top
(every line against the protocol's schemas, the compact form, the order of messages); the
benchmark uses the same pieces without those costs.

    hostkit.pipes       PipeReader: a child's output pipe, read in chunks, handed out line by
                        line, every wait bounded by a deadline
    hostkit.protocol    the lines a host sends, the keys and limits of the agent's messages
                        (read from the protocol's schemas in docs/schema) and the one
                        helper that writes a message as the agent would
    hostkit.agent       AgentProcess: one agent over pipes (natively, or a Windows build
                        through an emulator given by the caller), input and output pumped
                        together
    hostkit.fake_games  FakeGames: copies of gamedetect-fakegame under catalogued names,
                        each ended by its pid

Needs nothing beyond the standard library. The folder that holds this package
(tests/support) goes on the import path: CTest sets PYTHONPATH for the tests, and the
programs run by path (bench/agent_benchmark.py, docs/transcripts.py) add it themselves.
"""
