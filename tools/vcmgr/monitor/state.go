package monitor

import (
	"github.com/vmware/govmomi/vim25/mo"
	"github.com/vmware/govmomi/vim25/soap"
	"github.com/vmware/govmomi/vim25/types"
)

// change is what happened to one object in an update set.
type change struct {
	ref types.ManagedObjectReference
	op  string // "enter", "modify" or "leave"
	old mo.Reference // the object before a leave
	// names lists the properties that changed (a modify).
	names []string
}

// state mirrors the watched objects from the property collector's updates.
type state struct {
	objs map[types.ManagedObjectReference]mo.Reference
}

func newState() *state { return &state{objs: make(map[types.ManagedObjectReference]mo.Reference)} }

// apply folds an update set into the state and returns what changed, in order. An object whose
// properties are reported missing for a lack of authentication fails the whole set: nothing of
// it is applied.
func (s *state) apply(set *types.UpdateSet) ([]change, error) {
	for _, fs := range set.FilterSet {
		for _, ou := range fs.ObjectSet {
			for _, m := range ou.MissingSet {
				if _, ok := m.Fault.Fault.(*types.NotAuthenticated); ok {
					return nil, soap.WrapVimFault(m.Fault.Fault)
				}
			}
		}
	}
	var out []change
	for _, fs := range set.FilterSet {
		for _, ou := range fs.ObjectSet {
			switch ou.Kind {
			case types.ObjectUpdateKindLeave:
				old, ok := s.objs[ou.Obj]
				if !ok {
					continue
				}
				delete(s.objs, ou.Obj)
				out = append(out, change{ref: ou.Obj, op: "leave", old: old})
			default:
				obj, ok := s.objs[ou.Obj]
				op := "modify"
				if !ok {
					v, err := mo.ObjectContentToType(types.ObjectContent{Obj: ou.Obj}, true)
					if err != nil {
						continue // a kind the library does not know
					}
					obj, ok = v.(mo.Reference)
					if !ok {
						continue
					}
					s.objs[ou.Obj] = obj
					op = "enter"
				}
				mo.ApplyPropertyChange(obj, ou.ChangeSet)
				c := change{ref: ou.Obj, op: op}
				for _, pc := range ou.ChangeSet {
					c.names = append(c.names, pc.Name)
				}
				out = append(out, c)
			}
		}
	}
	return out, nil
}
