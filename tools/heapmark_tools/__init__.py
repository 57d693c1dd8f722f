"""The project's own tooling, shared by its tests, its benchmarks and the
generators of its documents: the checker cases' reader (verdicts, cases,
fault_command, recordings, declared_maps), the generators of the docs'
tables and pictures, and the benchmarks' measuring scripts.

The package is not installed: tools/run runs its commands with it and the
kit's modules importable, and CMake gives the tests the same PYTHONPATH."""
