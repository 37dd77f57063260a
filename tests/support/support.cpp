// Shared test helpers are header-only; this unit gives the helper library a source.
