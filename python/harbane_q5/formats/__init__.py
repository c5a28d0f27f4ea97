"""Model file formats: one reader table from suffix to reader (`readers`), the glTF reader and
its animations, the trimesh readers, what files refer to, and a model's frames."""
