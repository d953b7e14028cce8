"""tavmesh's benchmarks, each a script run from the source tree's root as a module of this
package (`python -m bench.peers`), and what they share (`harness`, `report`)."""
