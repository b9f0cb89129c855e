namespace travik::runtimepath {}
