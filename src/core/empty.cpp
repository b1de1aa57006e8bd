// Keeps the window library non-empty while no window code exists.
