"""Picture pre-processor and character tokenizer of the transformer reader."""
