"""The transformer reader: engine, greedy and beam decoding, facade."""
