// The page's entry point (being written).
